// tollrdr: the reader command-line tool. main() parses the command line,
// loads the chosen variant of the library in the configuration directory
// and runs one command (see commands.h). A failure goes to standard error as
// one line and gives exit status 1, a usage error status 2, an interruption
// 128 + the signal's number once the card and the reader are closed; with
// --json every ending also writes one JSON object to standard output.
//
// Threads: everything runs on the main thread (the library runs its own
// link threads while a reader is open; -v adds the trace follower).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "commands.h"
#include "interrupt.h"
#include "secret_file.h"
#include "session.h"
#include "tool_os.h"

namespace {

using namespace tollrdr::tool;

std::string globalHelp() {
    return std::string(
               "Global options (before or after the command):\n"
               "  --variant m1|cpc    which library to load (default m1)\n"
               "  --lib PATH          load this library file instead\n") +
           kPlatformOptionsHelp +
           "  --json              print the result as one JSON object, also for failures\n"
           "  --version           the tool's version\n"
           "  --help              help (also: tollrdr COMMAND --help)\n";
}

std::string exitHelp() {
    return std::string(
               "A failure names the call, its code and text, the raw code behind it in words and\n"
               "the reason the library wrote into its trace ") +
           kTraceHelp +
           "Exit status: 0 success, 1 a call or check failed (or a file or the library could\n"
           "not be read), 2 usage error, 128 + N after signal N (130 Ctrl-C, 143 SIGTERM),\n"
           "once the card and the reader are closed.\n";
}

// One line of purpose per command, for the list of --help.
const std::map<std::string, std::string>& purposes() {
    static const std::map<std::string, std::string> kPurposes = {
        {"info", "the library's version and the reader's identification"},
        {"wait-card", "wait for a card in the field, print its type and serial number"},
        {"apdu", "send APDUs to the card in the field (or a script of them)"},
        {"sam-reset", "reset the SAM in a socket"},
        {"sam-apdu", "send APDUs to the SAM in a socket"},
        {"led", "set the three LEDs"},
        {"beep", "sound the buzzer"},
        {"m1-read", "read one block of an M1 card"},
        {"m1-write", "write one block of an M1 card (block 0 and trailers only when asked)"},
        {"cpc-read-mf", "read the pass card's identity"},
        {"cpc-auth", "authenticate to the pass card (PSAM or software keys)"},
        {"cpc-read", "read a file of the pass card"},
        {"cpc-write", "write a file of the pass card"},
        {"doctor", "check the chain a lane depends on, link by link, and say what is broken"},
        {"ports", "list the serial devices and what the configuration maps to them"},
        {"monitor", "print cards as they arrive and leave"},
        {"m1-dump", "read a whole M1 card into a dump file"},
        {"m1-restore", "write a dump file back to the M1 card it came from"},
        {"trace", "decode a trace file, or turn it into a simulator scenario"},
        {"demo", "run the lane transactions on the built-in simulator"},
        {"help", "help on one command (as COMMAND --help)"},
    };
    return kPurposes;
}

std::string usageText() {
    std::ostringstream out;
    out << "Usage: tollrdr [options] COMMAND [arguments]\n\nCommands:\n";
    const auto line = [&](const std::string& name) {
        auto found = purposes().find(name);
        std::string padded = name;
        padded.resize(std::max<size_t>(padded.size() + 2, 14), ' ');
        out << "  " << padded << (found != purposes().end() ? found->second : "") << "\n";
    };
    for (const Command& c : commands()) line(c.name);
    line("help");
    out << "\nSynopses:\n";
    for (const Command& c : commands()) out << "  " << c.synopsis << "\n";
    out << "  help COMMAND\n";
    out << "\n" << globalHelp() << "\n" << exitHelp();
    return out.str();
}

std::string commandHelpText(const Command& c) {
    return "Usage: tollrdr [options] " + c.synopsis + "\n\n" + c.help + "\n" + globalHelp();
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// The key line of a key file: the first line that is neither empty nor a
// comment, without surrounding white space. The file must be private, by
// the library's own rule for key files (secret_file.h).
std::string keyFromFile(const std::string& path) {
    TSecretBytes text;
    readKeyFile(path, text);
    // Taken from the wiped bytes in place, without further copies.
    const std::string_view all(text.bytes.data(), text.bytes.size());
    for (size_t at = 0; at < all.size();) {
        const size_t end = std::min(all.find('\n', at), all.size());
        const std::string_view line = all.substr(at, end - at);
        at = end + 1;
        const size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string_view::npos || line[a] == '#') continue;
        const size_t b = line.find_last_not_of(" \t\r");
        return std::string(line.substr(a, b - a + 1));
    }
    throw ToolError("no key in the key file " + path);
}

// Takes a global option at argv[i]; false when it is not one.
bool globalOption(int argc, char** argv, int& i, GlobalOptions& g) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw UsageError(arg + " needs a value");
        return argv[++i];
    };
    if (arg == "--variant") {
        const std::string v = value();
        auto variant = parseVariant(v);
        if (!variant) throw UsageError("--variant is m1 or cpc, not " + v);
        g.variant = *variant;
    } else if (arg == "--lib") {
        g.lib = absolute(value());
    } else if (arg == "--port") {
        g.port = value();
        if (g.port.empty() || g.port.size() > 200) throw UsageError("bad port name");
    } else if (arg == "--config-dir") {
        g.configDir = absolute(value());
    } else if (arg == "--json") {
        g.json = true;
    } else if (arg == "-v" || arg == "--verbose") {
        g.verbose = std::min(g.verbose + 1, 2);
    } else if (arg == "-vv") {
        g.verbose = 2;
    } else if (arg == "--version") {
        g.version = true;
    } else if (arg == "--help" || arg == "-h") {
        g.help = true;
    } else {
        return false;
    }
    return true;
}

// Files named on the command line are the user's, relative to the
// directory the tool was started in: made absolute before the change into
// the configuration directory.
void makePathsAbsolute(const Command& command, CommandArgs& args) {
    static const std::map<std::string, size_t> kPathArgument = {
        {"trace", 1}, {"m1-dump", 0}, {"m1-restore", 0}};
    auto found = kPathArgument.find(command.name);
    if (found != kPathArgument.end() && found->second < args.positional.size()) {
        std::string& path = args.positional[found->second];
        if (command.name != "trace" || args.positional.size() == 2) path = absolute(path);
    }
    for (const char* option : {"--script", "--keys"}) {
        auto it = args.values.find(option);
        if (it != args.values.end() && it->second != "-") it->second = absolute(it->second);
    }
}

// What the command line asks for.
struct Invocation {
    GlobalOptions global;
    std::string name;  // empty: no command
    const Command* command = nullptr;
    CommandArgs args;
};

// Parses into `inv` as far as it goes (so that a usage error still knows
// --json and the command); throws UsageError.
void parseCommandLine(int argc, char** argv, Invocation& inv) {
    GlobalOptions& g = inv.global;
    int i = 1;
    for (; i < argc && std::string(argv[i]).rfind("-", 0) == 0; ++i) {
        if (!globalOption(argc, argv, i, g))
            throw UsageError(std::string("unknown option ") + argv[i]);
    }
    if (i >= argc) return;
    inv.name = argv[i++];
    if (inv.name == "help") {
        if (i >= argc || argv[i][0] == '-') {
            inv.name.clear();
            g.help = true;
            return;
        }
        inv.name = argv[i++];
        g.help = true;
    }
    inv.command = findCommand(inv.name);
    if (inv.command == nullptr)
        throw UsageError("unknown command " + inv.name + " (tollrdr --help lists them)");
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool option = arg.rfind("--", 0) == 0 || arg == "-v" || arg == "-vv" || arg == "-h";
        if (!option || arg == "--") {
            inv.args.positional.push_back(arg);
        } else if (inv.command->valueOptions.count(arg)) {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            inv.args.values[arg] = argv[++i];
        } else if (inv.command->flagOptions.count(arg)) {
            inv.args.flags.insert(arg);
        } else if (!globalOption(argc, argv, i, g)) {
            throw UsageError("unknown option " + arg + " for " + inv.name);
        }
    }
    if (g.help || g.version) return;
    const size_t n = inv.args.positional.size();
    if (n < inv.command->minArgs || n > inv.command->maxArgs) {
        std::string what = n > inv.command->maxArgs
                               ? "unexpected argument " + inv.args.positional[inv.command->maxArgs]
                               : std::string("missing argument");
        throw UsageError(what + " (usage: tollrdr " + inv.command->synopsis + ")");
    }
}

// Prints a text that is the command's result: as is, or with --json as the
// field `key` of the result object.
int printText(Report& report, const std::string& key, const std::string& text) {
    if (report.json()) {
        report.root().set(key, Json::string(text));
        report.root().set("exit_status", Json::number(0));
        report.finish(true);
    } else {
        std::fputs(text.c_str(), stdout);
    }
    return 0;
}

void setExit(Report& report, int status) { report.root().set("exit_status", Json::number(status)); }

// Ends with a failure: the message on standard error, the JSON object.
int fail(Report& report, const std::string& message, int status) {
    report.root().set("error", Json::string(message));
    setExit(report, status);
    report.finish(false);
    std::fprintf(stderr, "tollrdr: %s\n", message.c_str());
    return status;
}

int run(int argc, char** argv) {
    Invocation inv;
    // --json counts even when the rest of the line is wrong.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json") inv.global.json = true;
    }
    Report report(inv.global.json);
    try {
        parseCommandLine(argc, argv, inv);
    } catch (const UsageError& e) {
        if (!inv.name.empty()) report.root().set("command", Json::string(inv.name));
        report.root().set("usage_error", Json::boolean(true));
        return fail(report, e.what(), 2);
    }
    const GlobalOptions& g = inv.global;
    if (g.version) {
        report.root().set("command", Json::string("version"));
        if (report.json()) return printText(report, "version", "tollrdr " TOLLRDR_TOOL_VERSION);
        return printText(report, "version", "tollrdr " TOLLRDR_TOOL_VERSION "\n");
    }
    if (inv.command == nullptr) {
        report.root().set("command", Json::string("help"));
        if (g.help) return printText(report, "help", usageText());
        report.root().set("usage_error", Json::boolean(true));
        std::fputs(usageText().c_str(), stderr);
        return fail(report, "no command given", 2);
    }
    const Command& command = *inv.command;
    report.root().set("command", Json::string(inv.name));
    if (g.help) return printText(report, "help", commandHelpText(command));

    auto loaded = std::make_unique<LoadedLibrary>();
    Context ctx{g, inv.args, report, nullptr, nullptr};
    auto finish = [&] {
        // The follower shows the rest of the trace before the ending.
        loaded.reset();
    };
    try {
        // Files named on the command line are read before the change of
        // directory.
        if (auto file = ctx.args.value("--key-file")) {
            ctx.args.values["--key-file"] = keyFromFile(*file);
        }
        makePathsAbsolute(command, ctx.args);
        if (command.needsLibrary) loadVariant(ctx, g, *loaded);
        const int status = command.run(ctx);
        finish();
        setExit(report, status);
        report.finish(status == 0);
        return status;
    } catch (const Failure& f) {
        finish();
        report.root().set("step", Json::string(f.step()));
        report.root().set("code", Json::number(f.code()));
        report.root().set("last_error", f.lastError ? Json::number(*f.lastError) : Json());
        Json reasons = Json::array();
        for (const auto& r : f.reasons) reasons.push(Json::string(r));
        report.root().set("reasons", reasons);
        return fail(report, f.what(), 1);
    } catch (const ToolError& e) {
        finish();
        return fail(report, e.what(), 1);
    } catch (const UsageError& e) {
        finish();
        report.root().set("usage_error", Json::boolean(true));
        return fail(report, e.what(), 2);
    } catch (const Interrupted& e) {
        finish();
        report.root().set("interrupted", Json::string(signalName(e.signal())));
        return fail(
            report,
            std::string(e.what()) + (command.needsLibrary ? ": card and reader closed" : ""),
            e.exitStatus());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of our output that goes away makes writes fail (the report
    // notices), rather than ending the program with the reader still open;
    // lines reach a pipe as they are written, not when a buffer fills.
    prepareStandardStreams();
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tollrdr: %s\n", e.what());
    }
    interrupts::shutdown();
    return status;
}

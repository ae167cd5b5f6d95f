// tollrdr: the reader command-line tool. main() parses the command line,
// loads the chosen variant of the library in the configuration directory
// and runs one command (see commands.h); failures go to standard error as
// one line and give exit status 1, usage errors status 2.
//
// Threads: everything runs on the main thread (the library runs its own
// link threads while a reader is open).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands.h"
#include "platform/keyfile.h"
#include "session.h"

namespace {

using namespace tollrdr::tool;

const char kGlobalHelp[] =
    "Global options (before or after the command):\n"
    "  --variant m1|cpc    which library to load (default m1)\n"
    "  --lib PATH          load this library file instead\n"
    "  --port NAME         the port name of tolvcomm.ini's [COMMS] section (default COM1)\n"
    "  --config-dir DIR    change into DIR before loading the library, which reads\n"
    "                      tolvcomm.ini, cardtune.ini and cpckeys.ini from there\n"
    "  --json              print the result as one JSON object\n"
    "  --help              help (also: tollrdr COMMAND --help)\n";

void printUsage(std::FILE* out) {
    std::fprintf(out, "Usage: tollrdr [options] COMMAND [arguments]\n\nCommands:\n");
    for (const Command& c : commands()) std::fprintf(out, "  %s\n", c.synopsis.c_str());
    std::fprintf(out, "\n%s\nExit status: 0 success, 1 a call failed, 2 usage error.\n",
                 kGlobalHelp);
}

void printCommandHelp(const Command& c) {
    std::printf("Usage: tollrdr [options] %s\n\n%s\n%s", c.synopsis.c_str(), c.help.c_str(),
                kGlobalHelp);
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// The key line of a key file: the first line that is neither empty nor a
// comment, without surrounding white space. The file must be private, by
// the library's own rule for key files (platform/keyfile.h).
std::string keyFromFile(const std::string& path) {
    TSecretBytes text;
    const os::KeyFileOutcome got = os::readPrivateFile(path, text);
    if (got.status == os::KeyFileStatus::Missing) {
        throw UsageError("cannot read the key file " + path);
    }
    if (got.status == os::KeyFileStatus::Refused) {
        throw UsageError("key file " + path + " refused: " + got.reason);
    }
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
    throw UsageError("no key in the key file " + path);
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
    } else if (arg == "--help" || arg == "-h") {
        g.help = true;
    } else {
        return false;
    }
    return true;
}

int run(int argc, char** argv) {
    GlobalOptions g;
    int i = 1;
    for (; i < argc && std::string(argv[i]).rfind("-", 0) == 0; ++i) {
        if (!globalOption(argc, argv, i, g))
            throw UsageError(std::string("unknown option ") + argv[i]);
    }
    if (i >= argc) {
        printUsage(g.help ? stdout : stderr);
        return g.help ? 0 : 2;
    }
    std::string name = argv[i++];
    if (name == "help") {
        if (i >= argc) {
            printUsage(stdout);
            return 0;
        }
        name = argv[i++];
        g.help = true;
    }
    const Command* command = findCommand(name);
    if (command == nullptr)
        throw UsageError("unknown command " + name + " (tollrdr --help lists them)");

    CommandArgs args;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            args.positional.push_back(arg);
        } else if (command->valueOptions.count(arg)) {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            args.values[arg] = argv[++i];
        } else if (command->flagOptions.count(arg)) {
            args.flags.insert(arg);
        } else if (!globalOption(argc, argv, i, g)) {
            throw UsageError("unknown option " + arg + " for " + name);
        }
    }
    if (g.help) {
        printCommandHelp(*command);
        return 0;
    }
    // Files named on the command line are read before the change of
    // directory.
    if (auto file = args.value("--key-file")) args.values["--key-file"] = keyFromFile(*file);
    if (command->name == "trace" && args.positional.size() == 2) {
        args.positional[1] = absolute(args.positional[1]);
    }

    Report report(g.json);
    Library library;
    Context ctx{g, args, report, nullptr};
    report.root().set("command", Json::string(name));
    try {
        if (command->needsLibrary) {
            loadVariant(g, library);
            ctx.library = &library;
        }
        const int status = command->run(ctx);
        report.finish(status == 0);
        return status;
    } catch (const Failure& f) {
        report.root().set("error", Json::string(f.what()));
        report.root().set("step", Json::string(f.step()));
        report.root().set("code", Json::number(f.code()));
        report.finish(false);
        std::fprintf(stderr, "tollrdr: %s\n", f.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tollrdr: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tollrdr: %s\n", e.what());
        return 1;
    }
}

// Parsing the tollrdr-sim command line (see sim_options.h).
#include "sim_options.h"

#include <cstdint>
#include <sstream>

#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/lane_files.h"
#include "tollrdr_sim/line_speed.h"
#include "tollrdr_sim/number_text.h"
#include "tollrdr_sim/reader_model.h"

namespace tollrdr::sim::app {
namespace {

bool parseBaud(const std::string& text, uint32_t& out) {
    const auto v = parseUnsigned(text, 4'000'000);
    if (!v || *v == 0) return false;
    out = static_cast<uint32_t>(*v);
    return true;
}

bool parseSeed(const std::string& text, uint64_t& out) {
    const auto v = parseUnsigned(text, UINT64_MAX);
    if (v) out = *v;
    return v.has_value();
}

// The options that only switch something on, and those whose value is kept
// as given; the others are checked on their own below.
struct FlagOption {
    const char* name;
    // A pointer to member, so one table row ties the option's spelling to the bool it sets, and a
    // new switch needs no new branch in parseOptions().
    bool ProgramOptions::*member;
};
struct TextOption {
    const char* name;
    // The target is an optional, so an option given with an empty value still counts as given in
    // the checks that end parseOptions().
    std::optional<std::string> ProgramOptions::*member;
};

const FlagOption kFlagOptions[] = {
    {"--log", &ProgramOptions::log},
    {"--pace", &ProgramOptions::pace},
    {"--exit-on-eof", &ProgramOptions::exitOnEof},
    {"--controlling-tty", &ProgramOptions::controllingTerminal},
    {"--active-handshake", &ProgramOptions::activeHandshake},
    {"--watch", &ProgramOptions::watch},
    {"--background", &ProgramOptions::background},
    {"--write-keys", &ProgramOptions::writeKeys},
    {"--force", &ProgramOptions::force},
    {"--version", &ProgramOptions::showVersion},
    {"--replay-timing", &ProgramOptions::replayTiming},
    {"--replay-strict", &ProgramOptions::replayStrict},
};

const TextOption kTextOptions[] = {
    {"--reader-version", &ProgramOptions::readerVersion},
    {"--ini-dir", &ProgramOptions::iniDir},
    {"--scenario", &ProgramOptions::scenario},
    {"--record", &ProgramOptions::record},
    {"--control", &ProgramOptions::control},
    {"--pid-file", &ProgramOptions::pidFile},
    {"--watch-file", &ProgramOptions::watchFile},
    {"--replay", &ProgramOptions::replay},
};

// The array is taken by reference so that N is deduced and one search serves both tables. The
// match is on the whole word: "--log=x" doesn't find "--log". The result points into the table, or
// is nullptr.
template <typename Option, size_t N>
const Option* findOption(const Option (&options)[N], const std::string& name) {
    for (const Option& option : options) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

}  // namespace

ParseResult parseOptions(int argc, const char* const* argv) {
    ParseResult r;
    ProgramOptions& o = r.options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                r.error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (const FlagOption* flag = findOption(kFlagOptions, arg)) {
            o.*flag->member = true;
        } else if (const TextOption* text = findOption(kTextOptions, arg)) {
            if (!value(v)) return r;
            o.*text->member = v;
        } else if (arg == "--card") {
            if (!value(o.card)) return r;
            if (!findCardKind(o.card)) {
                r.error = "unknown card kind: " + o.card;
                return r;
            }
        } else if (arg == "--port") {
            if (!value(o.portName)) return r;
            if (o.portName.empty() || o.portName.find_first_of("=[]\r\n") != std::string::npos) {
                r.error = "bad port name: " + o.portName;
                return r;
            }
        } else if (arg == "--baud") {
            if (!value(v)) return r;
            if (!parseBaud(v, o.baud)) {
                r.error = "bad baud rate: " + v;
                return r;
            }
        } else if (arg == "--seed") {
            if (!value(v)) return r;
            uint64_t seed = 0;
            if (!parseSeed(v, seed)) {
                r.error = "bad seed: " + v + " (a number from 0 to 18446744073709551615)";
                return r;
            }
            o.seed = seed;
        } else if (arg == "--reader-baud") {
            if (!value(v)) return r;
            if (!parseBaud(v, o.readerBaud) || !isLineSpeed(o.readerBaud)) {
                r.error = "bad reader speed: " + v + " (one of " + lineSpeedList() + ")";
                return r;
            }
        } else if (arg == "--replay-handle") {
            if (!value(v)) return r;
            const auto h = parseNumber(v, 1, 999999999);
            if (!h) {
                r.error = "bad handle: " + v;
                return r;
            }
            o.replayHandle = static_cast<int>(*h);
        } else if (arg.rfind("-", 0) == 0) {
            r.error = "unknown option: " + arg;
            return r;
        } else {
            r.error = "unexpected argument: " + arg;
            // The reader's version text was once given with --version.
            if (i > 1 && std::string(argv[i - 1]) == "--version") {
                r.error += " (the reader's version is --reader-version TEXT)";
            }
            return r;
        }
    }
    if (o.readerVersion && o.readerVersion->size() > ReaderModel::kVersionBytes) {
        r.error = "--reader-version: at most 16 characters";
    }
    if (o.scenario && o.card != "none") r.error = "--card and --scenario exclude each other";
    if (o.writeKeys && !o.iniDir) r.error = "--write-keys needs --ini-dir";
    if (o.force && !o.iniDir) r.error = "--force needs --ini-dir";
    if (o.watchFile && !o.watch && !o.log) r.error = "--watch-file needs --watch or --log";
    if (o.background && (o.watch || o.log) && !o.watchFile) {
        r.error = "with --background, --watch and --log need --watch-file FILE";
    }
    return r;
}

std::string usage(const std::string& program) {
    std::ostringstream out;
    out << "Usage: " << program << " [options]\n"
        << "       " << program << " ctl SOCKET COMMAND...\n"
        << "Plays a card reader on a new pseudo-terminal. Its first line on standard\n"
        << "output is \"ready PTY\", or \"ready PTY control SOCKET\" with --control.\n\n"
        << "The reader and its world:\n"
        << "  --card KIND           what is in the reader's field (default none):\n";
    for (const CardKind& kind : cardKinds()) {
        out << "                          " << kind.name << ": " << kind.description << "\n";
    }
    out << "  --scenario FILE       the reader, SAMs, cards and faults from a scenario file\n"
        << "  --reader-version TEXT the reader's software version (default "
        << ReaderModel::kDefaultVersion << ")\n"
        << "  --reader-baud N       the reader understands the line only at N baud; at\n"
        << "                        another speed each side receives garbage\n"
        << "  --active-handshake    the reader sends reset requests itself\n"
        << "  --seed N              challenges and every other random choice repeat\n"
        << "                        from run to run\n\n"
        << "The lane's files:\n"
        << "  --ini-dir DIR         write DIR/tolvcomm.ini mapping the port to the pty;\n"
        << "                        removed again when the simulator ends\n"
        << "  --port NAME           the port name in that file (default COM1)\n"
        << "  --baud N              the line speed in that file (default 115200)\n"
        << "  --pace                pace the simulated line at that speed\n"
        << "  --write-keys          with --ini-dir: also write cpckeys.ini (mode 0600) with\n"
        << "                        the simulated PSAM's keys (the simulator's test keys)\n"
        << "  --force               replace a tolvcomm.ini or cpckeys.ini already in DIR\n\n"
        << "Watching and recording:\n"
        << "  --watch               print every request and response as a readable line\n"
        << "  --log                 print every request and response as a hex line\n"
        << "  --watch-file FILE     write the --watch and --log lines to FILE instead\n"
        << "  --record FILE         write the session (records and events) to FILE\n\n"
        << "Running:\n"
        << "  --control PATH        also take commands on a Unix socket at PATH (mode 0600)\n"
        << "  --background          detach once the pty and the files are ready\n"
        << "  --pid-file FILE       write the process id to FILE\n"
        << "  --exit-on-eof         stop when standard input reaches end of file\n"
        << "  --controlling-tty     make the pty this process's controlling terminal\n"
        << "  --version             the program's version\n"
        << "  --help                this text\n\n"
        << "A second simulator on the same ini directory, pid file or control socket\n"
        << "refuses to start. The files it wrote (tolvcomm.ini, cpckeys.ini, the pid\n"
        << "file, the socket) are removed when it ends; --record and --watch-file stay.\n\n"
        << "Replaying a trace:\n"
        << "  --replay TRACE        play the reader back from a trace file (LogLevel=2): each\n"
        << "                        request is answered as the trace shows; what it does\n"
        << "                        not hold is said on standard error and answered by the\n"
        << "                        model\n"
        << "  --replay-handle N     the trace's handle to play (default: the first)\n"
        << "  --replay-timing       answer as late as in the trace (default: at once)\n"
        << "  --replay-strict       give no answer to a request the trace does not hold\n\n"
        << "Commands on standard input and the control socket, one per line, each\n"
        << "answered by one line starting \"ok\" or \"error\":\n"
        << "  cards, insert NAME, remove, rc CODE RC [TIMES], delay MS, silent on|off,\n"
        << "  reset, status, help, quit\n"
        << "  drop CODE [TIMES]          take the next TIMES (1) requests CODE (hex) and\n"
        << "                             never answer them, as a reader losing an answer\n"
        << "  block N                    ok block N <32 hex>: block N of the M1 card\n"
        << "  file NAME [OFFSET LENGTH]  ok file NAME <hex>: a file of the pass card\n"
        << "                             (EF01 EF02 EF03 EF04, SF1 identity, SF2)\n"
        << "\"ctl SOCKET COMMAND...\" sends one command to a running simulator and prints\n"
        << "the answer (exit status 0 for ok, 1 for error, 2 for a usage error).\n\n"
        << "Runs until SIGINT, SIGTERM or SIGHUP, quit (or end of input with --exit-on-eof).\n";
    return out.str();
}

std::string versionText() { return std::string("tollrdr-sim ") + TOLLRDR_SIM_VERSION; }

// The sim:: is needed: unqualified, the name would find this two-argument function instead. With
// the defaults and device "pts/7" the entry reads COM1=pts/7:115200. The speed is --baud's;
// --reader-baud has no part in it.
std::string configurationText(const ProgramOptions& options, const std::string& deviceName) {
    return sim::configurationText(options.portName, deviceName, options.baud);
}

}  // namespace tollrdr::sim::app

// Parsing the tollrdr-sim command line (see sim_options.h).
#include "sim_options.h"

#include <cstdlib>
#include <sstream>

#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/lane_files.h"
#include "tollrdr_sim/reader_model.h"

namespace tollrdr::sim::app {
namespace {

bool parseBaud(const std::string& text, uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v == 0 || v > 4'000'000) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The options that only switch something on, and those whose value is kept
// as given; the others are checked on their own below.
struct FlagOption {
    const char* name;
    bool ProgramOptions::*member;
};
struct TextOption {
    const char* name;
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
    {"--replay-timing", &ProgramOptions::replayTiming},
    {"--replay-strict", &ProgramOptions::replayStrict},
};

const TextOption kTextOptions[] = {
    {"--version", &ProgramOptions::version},   {"--ini-dir", &ProgramOptions::iniDir},
    {"--scenario", &ProgramOptions::scenario}, {"--record", &ProgramOptions::record},
    {"--control", &ProgramOptions::control},   {"--pid-file", &ProgramOptions::pidFile},
    {"--replay", &ProgramOptions::replay},
};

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
        } else if (arg == "--replay-handle") {
            if (!value(v)) return r;
            char* end = nullptr;
            const long h = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || h < 1 || h > 999999999) {
                r.error = "bad handle: " + v;
                return r;
            }
            o.replayHandle = static_cast<int>(h);
        } else {
            r.error = "unknown option: " + arg;
            return r;
        }
    }
    if (o.scenario && o.card != "none") r.error = "--card and --scenario exclude each other";
    if (o.writeKeys && !o.iniDir) r.error = "--write-keys needs --ini-dir";
    return r;
}

std::string usage(const std::string& program) {
    std::ostringstream out;
    out << "Usage: " << program << " [options]\n"
        << "Plays a card reader on a new pseudo-terminal and prints its device path.\n\n"
        << "  --card KIND         what is in the reader's field (default none):\n";
    for (const CardKind& kind : cardKinds()) {
        out << "                        " << kind.name << ": " << kind.description << "\n";
    }
    out << "  --version TEXT      the reader's software version (default "
        << ReaderModel::kDefaultVersion << ")\n"
        << "  --log               print every request and response as a hex line\n"
        << "  --ini-dir DIR       write DIR/tolvcomm.ini mapping the port to the pty\n"
        << "  --port NAME         the port name in that file (default COM1)\n"
        << "  --baud N            the line speed in that file (default 115200)\n"
        << "  --pace              pace the simulated line at that speed\n"
        << "  --exit-on-eof       stop when standard input reaches end of file\n"
        << "  --controlling-tty   make the pty this process's controlling terminal\n"
        << "  --active-handshake  the reader sends reset requests itself\n"
        << "  --scenario FILE     the reader, SAMs, cards and faults from a scenario file\n"
        << "  --watch             print every request and response as a readable line\n"
        << "  --record FILE       write the session (records and events) to FILE\n"
        << "  --control PATH      also take commands on a Unix socket at PATH\n"
        << "  --write-keys        with --ini-dir: also write cpckeys.ini (mode 0600) with\n"
        << "                      the simulated PSAM's keys (the simulator's test keys)\n"
        << "  --background        detach once the pty and the files are ready\n"
        << "  --pid-file FILE     write the process id to FILE\n"
        << "  --replay TRACE      play the reader back from a trace file (LogLevel=2): each\n"
        << "                      request is answered as the trace shows; what it does not\n"
        << "                      hold is said on standard error and answered by the model\n"
        << "  --replay-handle N   the trace's handle to play (default: the first)\n"
        << "  --replay-timing     answer as late as in the trace (default: at once)\n"
        << "  --replay-strict     give no answer to a request the trace does not hold\n"
        << "  --help              this text\n\n"
        << "Commands on standard input (and the control socket), one per line:\n"
        << "  cards, insert NAME, remove, rc CODE RC [TIMES], delay MS, silent on|off,\n"
        << "  reset, status, help, quit\n\n"
        << "Runs until SIGINT or SIGTERM, quit (or end of input with --exit-on-eof).\n";
    return out.str();
}

std::string configurationText(const ProgramOptions& options, const std::string& deviceName) {
    return sim::configurationText(options.portName, deviceName, options.baud);
}

}  // namespace tollrdr::sim::app

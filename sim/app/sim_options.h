// The command line of the tollrdr-sim program.
//
// Threads: used by main() only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tollrdr::sim::app {

struct ProgramOptions {
    std::string card = "none";                 // a registered card kind
    std::optional<std::string> readerVersion;  // the reader's software version text
    bool log = false;                          // one hex line per request and response
    std::optional<std::string> iniDir;         // where to write tolvcomm.ini
    std::string portName = "COM1";             // the port name the configuration maps
    uint32_t baud = 115200;                    // the speed the configuration names
    bool pace = false;                         // pace the line at that speed
    bool exitOnEof = false;                    // stop when standard input ends
    bool controllingTerminal = false;          // make the pty this process's terminal
    bool activeHandshake = false;              // the reader starts the handshake
    std::optional<std::string> scenario;       // a scenario file (scenario.h)
    bool watch = false;                        // one readable line per record
    std::optional<std::string> watchFile;      // --watch and --log lines go here
    std::optional<std::string> record;         // write the session record here
    std::optional<std::string> control;        // path of the control socket
    bool background = false;                   // detach once the pty is ready
    std::optional<std::string> pidFile;        // write the process id here
    bool writeKeys = false;                    // also write cpckeys.ini into iniDir
    bool force = false;                        // replace existing files in iniDir
    std::optional<uint64_t> seed;              // every random choice from this seed
    uint32_t readerBaud = 0;                   // the reader's only line speed (0: any)
    std::optional<std::string> replay;         // play a reader back from this trace file
    std::optional<int> replayHandle;           // the trace's handle to play
    bool replayTiming = false;                 // with the trace's delays
    bool replayStrict = false;                 // no answer to what the trace does not hold
    bool help = false;
    bool showVersion = false;  // print the program's version
};

struct ParseResult {
    ProgramOptions options;
    std::string error;  // empty on success
};

ParseResult parseOptions(int argc, const char* const* argv);
std::string usage(const std::string& program);
// "tollrdr-sim 4.0.0.4": the project's version.
std::string versionText();

// The configuration that maps the port name to the simulator's pty.
std::string configurationText(const ProgramOptions& options, const std::string& deviceName);

}  // namespace tollrdr::sim::app

// The library's trace, switched on for the tool without touching the
// user's files: the reasons the library gives for a failure, and the lines
// -v and -vv show.
//
// The library reads "tolvcomm.ini" once, when it is loaded, from the
// working directory (else "/etc/tolv/"), and opens its trace file when a
// reader opens. When that file already switches the trace on at the level
// needed, the tool reads the configured trace file. Otherwise the library is
// loaded from a private temporary directory (mode 0700) holding a copy of
// the configuration with its [LOGGING] section replaced and a copy of
// "cardtune.ini"; the tool then changes back into the configuration
// directory, where the library finds everything else it reads later (the
// card-tuning file again at every reader open, the key file at every call
// that needs it). The replaced section names a file in the temporary
// directory by its absolute path, short enough for the library's 19
// characters, so a trace the user configured at a lower level is left as
// it was. The temporary directory is removed when the tap ends.
//
// The Windows DLL reads "TOLVCOMM.INI" from its own directory only, so the
// tool cannot switch its trace on: it reads the trace that file configures,
// and without one a failure says how to switch it on (kNoTraceHint).
//
// Threads: one thread reads at a time (the tool's main thread, or the
// follower under its lock).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config_rules.h"
#include "platform/os.h"
#include "trace_decode.h"

namespace tollrdr::tool {

class TraceTap {
public:
    // configDir: the absolute directory the library is to read from; level:
    // the trace level the tool needs (1 events, 2 also frames).
    TraceTap(Variant variant, std::string configDir, int level);
    ~TraceTap();
    TraceTap(const TraceTap&) = delete;
    TraceTap& operator=(const TraceTap&) = delete;

    // Where the library is to be loaded from: the temporary directory, or the
    // configuration directory itself.
    const std::string& loadDirectory() const { return loadDir_; }
    const std::string& configDirectory() const { return configDir_; }
    // The trace file, absolute ("" on Windows when the DLL's trace is off).
    const std::string& tracePath() const { return tracePath_; }
    // The configuration the library reads, by its own rules.
    const ConfigView& config() const { return config_; }

    // The trace file's length now (0 when it does not exist yet).
    uint64_t size() const;
    // The whole lines written from `offset` on; `offset` moves past them.
    std::vector<std::string> linesFrom(uint64_t& offset) const;

private:
    std::string configDir_;
    std::string loadDir_;
    std::string tempDir_;
    std::string tracePath_;
    ConfigView config_;
};

// What a failure says when the tool could not switch the trace on (the
// DLL's own TOLVCOMM.INI leaves it off): how to get the library's reasons.
inline constexpr const char* kNoTraceHint =
    "; the DLL writes its reasons to its trace: switch it on in TOLVCOMM.INI beside the DLL "
    "([LOGGING] LogToFileOn=YES, LogLevel=1)";

// The warnings the library wrote among trace lines (its lines beginning
// "Warning: "), without that word.
std::vector<std::string> libraryWarnings(const std::vector<std::string>& lines);

// The reasons the library wrote among trace lines: its event lines other
// than the calls' own lines, the trace's opening and closing lines and the
// line-speed progress lines, without the "Handle N : " they begin with.
std::vector<std::string> libraryReasons(const std::vector<std::string>& lines);

// Shows the trace on standard error as it grows: with verbosity 1 the
// library's event lines, with 2 also the decoded frames (records and link
// control frames). A thread reads the file every 50 ms; drain() shows what
// is there at once, so that the tool's own output comes after the trace
// lines that led to it.
class TraceFollower {
public:
    TraceFollower(const TraceTap& tap, int verbosity);
    ~TraceFollower();  // stops, after showing the rest
    void drain();

private:
    void run();
    void showLocked();

    const TraceTap& tap_;
    int verbosity_;
    uint64_t offset_;
    TraceDecoder decoder_;
    // The library's own thread layer, which the Windows build has too.
    os::Mutex mutex_;
    os::CondVar wake_;
    bool stop_ = false;
    os::Thread thread_;
};

}  // namespace tollrdr::tool

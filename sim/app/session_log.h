// What the tollrdr-sim program shows and records of a session: each
// request and response as a readable line (--watch, on standard output),
// the hex lines of --log, and the session record of --record FILE, which
// holds every record and every event with its time since the start:
//
//   # tollrdr-sim session record
//   0.000 event field: m1
//   0.214 -> 01 00 00 00 00 00 | OpenReader time=0
//   0.216 <- 01 00 | OpenReader rc=0 ok
//
// Everything after the time is stable from run to run, so a regression test
// compares the record without its first column. Sector keys are hidden in
// every form (record_text.h), the hex included.
//
// The --watch and --log lines are held back until begin() (the program's
// "ready" line comes first), then written as they happen; the session
// record is written from the start.
//
// Threads: onRecord() runs on the simulator's thread, event() and begin()
// on the main thread; a mutex keeps the lines whole and in order.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tollrdr_sim/simulator.h"

namespace tollrdr::sim::app {

struct SessionLogOptions {
    bool watch = false;   // readable lines on the output
    bool hexLog = false;  // hex lines on the output (--log)
    std::optional<std::string> recordPath;
    // The --watch and --log lines go to this file instead of the output
    // (--watch-file).
    std::optional<std::string> watchPath;
};

class SessionLog {
public:
    // Throws std::runtime_error when the record or watch file cannot be
    // created.
    SessionLog(SessionLogOptions options, std::FILE* out);
    ~SessionLog();
    SessionLog(const SessionLog&) = delete;
    SessionLog& operator=(const SessionLog&) = delete;

    void onRecord(RecordDirection direction, const Bytes& record);
    void event(const std::string& text);
    // Runs `announce` (which prints the ready line), then writes the lines
    // held so far; from then on lines are written at once.
    void begin(const std::function<void()>& announce);

    // The hex of a record with the key bytes of block requests hidden.
    static std::string maskedHex(RecordDirection direction, const Bytes& record);

private:
    double seconds() const;
    void write(std::FILE* f, const std::string& line);
    // A --watch or --log line: held before begin().
    void show(const std::string& line);

    SessionLogOptions options_;
    std::FILE* out_;
    std::FILE* record_ = nullptr;
    std::FILE* watchFile_ = nullptr;
    bool begun_ = false;
    std::vector<std::string> held_;
    Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
};

}  // namespace tollrdr::sim::app

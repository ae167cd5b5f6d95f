// Watching and recording a simulator session (see session_log.h).
#include "session_log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tollrdr_sim/record_codes.h"
#include "tollrdr_sim/record_text.h"

namespace tollrdr::sim::app {
namespace {

constexpr size_t kKeyFirst = 2;  // record bytes 2..7 of 0x91/0x92 hold the key
// One past the last key byte: the hidden range runs from 2 up to but not including 8, six bytes.
constexpr size_t kKeyEnd = 8;

}  // namespace

namespace {

// Mode "w" empties an existing file, and "e" (a glibc extension) closes the handle on exec, so
// child processes do not inherit it.
std::FILE* create(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    return f;
}

}  // namespace

SessionLog::SessionLog(SessionLogOptions options, std::FILE* out)
    : options_(std::move(options)), out_(out) {
    if (options_.recordPath) {
        record_ = create(*options_.recordPath);
        write(record_, "# tollrdr-sim session record");
    }
    if (options_.watchPath) {
        try {
            watchFile_ = create(*options_.watchPath);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the record
            // file has to be closed here.
            if (record_ != nullptr) std::fclose(record_);
            throw;
        }
        out_ = watchFile_;
    }
}

SessionLog::~SessionLog() {
    if (record_ != nullptr) std::fclose(record_);
    // Closes the watch file through its own pointer, not through out_, which may be the caller's
    // stream.
    if (watchFile_ != nullptr) std::fclose(watchFile_);
}

// The lock is held while announce runs, so no line can slip in before it. announce must therefore
// not call event() or onRecord() on this log: the mutex is not recursive and the thread would
// block itself.
void SessionLog::begin(const std::function<void()>& announce) {
    std::lock_guard<std::mutex> hold(mutex_);
    announce();
    for (const std::string& line : held_) write(out_, line);
    held_.clear();
    begun_ = true;
}

// The caller must hold mutex_, which guards begun_ and held_.
void SessionLog::show(const std::string& line) {
    if (begun_) {
        write(out_, line);
    } else {
        held_.push_back(line);
    }
}

std::string SessionLog::maskedHex(RecordDirection direction, const Bytes& record) {
    const bool keyed = direction == RecordDirection::Request && !record.empty() &&
                       (record[0] == request::kReadBlock || record[0] == request::kWriteBlock);
    std::string out;
    for (size_t i = 0; i < record.size(); ++i) {
        if (i) out += ' ';
        // Only positions that exist are masked, so a request cut short to four bytes shows as "91
        // 01 ** **". Responses are shown in full.
        out += keyed && i >= kKeyFirst && i < kKeyEnd ? "**" : hexText(&record[i], 1);
    }
    return out;
}

// Counted from the construction of the log, not from begin(), so held lines keep the time they
// happened.
double SessionLog::seconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void SessionLog::write(std::FILE* f, const std::string& line) {
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    // Flushed line by line, so the file can be followed live and finished lines survive a crash of
    // the program.
    std::fflush(f);
}

void SessionLog::onRecord(RecordDirection direction, const Bytes& record) {
    const bool request = direction == RecordDirection::Request;
    const std::string text = request ? describeRequest(record) : describeResponse(record);
    char stamp[32];
    std::lock_guard<std::mutex> hold(mutex_);
    // Taken under the lock, so the stamps follow the order of the lines even with two threads
    // writing.
    std::snprintf(stamp, sizeof stamp, "%.3f", seconds());
    const std::string arrow = request ? " -> " : " <- ";
    if (options_.hexLog) {
        char t[32];
        std::snprintf(t, sizeof t, "%10.3f %s ", seconds(), request ? "req " : "resp");
        show(t + maskedHex(direction, record));
    }
    if (options_.watch) {
        char t[32];
        std::snprintf(t, sizeof t, "%10.3f", seconds());
        show(t + arrow + text);
    }
    if (record_ != nullptr)
        write(record_, stamp + arrow + maskedHex(direction, record) + " | " + text);
}

// Events go to the --watch output and the session record; with --log alone they are not shown.
void SessionLog::event(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    char t[32];
    if (options_.watch) {
        std::snprintf(t, sizeof t, "%10.3f", seconds());
        show(std::string(t) + " == " + text);
    }
    if (record_ != nullptr) {
        std::snprintf(t, sizeof t, "%.3f", seconds());
        write(record_, std::string(t) + " event " + text);
    }
}

}  // namespace tollrdr::sim::app

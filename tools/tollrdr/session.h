// One reader session of a tollrdr command: opens the reader on the port,
// runs the command's calls through the loaded library, turns a failing call
// into a Failure that names the call, its code with the library's own text,
// the raw code behind it in words and the reasons the library wrote into its
// trace, and closes the card and the reader again however the command ends
// (an interruption included).
//
// Threads: used by the tool's main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "library.h"

namespace tollrdr::tool {

class TraceTap;

// A failure that is not a usage error (exit status 1): a file that cannot be
// read, a library that cannot be loaded, or a call that failed (Failure).
// what() is the one-line message for standard error.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A call that failed, with its numbers for --json.
class Failure : public ToolError {
public:
    Failure(std::string step, int code, std::string message)
        : ToolError(message), step_(std::move(step)), code_(code) {}
    const std::string& step() const { return step_; }
    int code() const { return code_; }
    // JT_GetLastError after the call, when a reader was open.
    std::optional<int> lastError;
    // What the library wrote into its trace about this call.
    std::vector<std::string> reasons;

private:
    std::string step_;
    int code_;
};

// A usage error: bad command line (exit status 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    // tap: the trace the reasons are read from (may be null).
    Session(const Library& library, std::string port, const TraceTap* tap = nullptr);
    ~Session();  // closes the card (if open) and the reader
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Api& api() const { return lib_.api(); }
    int handle() const { return handle_; }
    // Whether a reader that does not open points to "tollrdr doctor".
    bool doctorHint = true;

    // JT_OpenReader(0, port): the handle, or a Failure.
    int openReader();
    // JT_OpenCard: the card type and the serial number; a Failure for -1
    // (no card) and every other negative answer.
    int openCard(std::string& serial);
    // JT_OpenCard once: the raw answer (for polling).
    int tryOpenCard(std::string& serial);
    // JT_CloseCard: its interface code.
    int closeCard();
    void closeReader();

    // The library's text (GBK, converted to UTF-8) of an interface code.
    std::string statusText(int code) const;

    // Throws a Failure unless an interface code is 0. Every check also
    // notices an interruption (see interrupt.h).
    void check(const std::string& step, int code) const;
    // Throws a Failure unless a card result (never mapped) is 0.
    void checkCard(const std::string& step, int result) const;

private:
    // The reasons the library wrote since the previous check.
    std::vector<std::string> takeReasons() const;
    // Adds the last error and the reasons to a failure's message.
    Failure failure(const std::string& step, int code, std::string message) const;

    const Library& lib_;
    std::string port_;
    const TraceTap* tap_;
    mutable uint64_t traceMark_ = 0;
    int handle_ = 0;
    bool cardOpen_ = false;
};

// How a card result reads: "status word 6A82", "reader code 4", ...
std::string cardResultText(int result);

}  // namespace tollrdr::tool

// One reader session of a tollrdr command: opens the reader on the port,
// runs the command's calls through the loaded library, turns a failing call
// into a Failure that names the call, its code with the library's own text
// and the raw code behind it, and closes the card and the reader again
// however the command ends.
//
// Threads: used by the tool's main thread only.
#pragma once

#include <stdexcept>
#include <string>

#include "library.h"

namespace tollrdr::tool {

// A call that failed. what() is the one-line message for standard error.
class Failure : public std::runtime_error {
public:
    Failure(std::string step, int code, std::string message)
        : std::runtime_error(message), step_(std::move(step)), code_(code) {}
    const std::string& step() const { return step_; }
    int code() const { return code_; }

private:
    std::string step_;
    int code_;
};

// A usage error or a failure before any call (bad key file, no library).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    Session(const Library& library, std::string port);
    ~Session();  // closes the card (if open) and the reader
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Api& api() const { return lib_.api(); }
    int handle() const { return handle_; }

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

    // Throws a Failure unless an interface code is 0.
    void check(const std::string& step, int code) const;
    // Throws a Failure unless a card result (never mapped) is 0.
    void checkCard(const std::string& step, int result) const;

private:
    const Library& lib_;
    std::string port_;
    int handle_ = 0;
    bool cardOpen_ = false;
};

// How a card result reads: "status word 6A82", "reader code 4", ...
std::string cardResultText(int result);

}  // namespace tollrdr::tool

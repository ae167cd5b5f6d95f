// Ctrl-C (SIGINT), SIGTERM and SIGHUP for the tollrdr tool.
//
// install() blocks the three signals in the main thread before a reader or
// a device is opened and before anything starts a thread (the library's
// link threads and the built-in simulator inherit the mask), and reads them
// from a signalfd instead; until then a signal has its usual effect, there
// being nothing to close. A
// command notices a signal between library calls (check()) and in its waits
// (sleepFor()), which throw Interrupted; unwinding closes the card and the
// reader, and main() exits with 128 + the signal's number. No library call
// is ever cut off half-way, and each one has its own time-out, so the
// clean-up is prompt; a second signal during it ends the program at once.
//
// Windows (interrupt_win32.cpp): Ctrl-C counts as SIGINT, Ctrl-Break and
// the console's closing as SIGTERM, noticed the same way; waitReadable()
// does not wait there (standard input is read as it comes).
//
// Threads: install(), check(), sleepFor() and waitReadable() on the main
// thread; after the first signal a small thread of this unit waits for a
// second one until the program ends (Windows: the console's handler thread).
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace tollrdr::tool {

class Interrupted : public std::runtime_error {
public:
    explicit Interrupted(int signal);
    int signal() const { return signal_; }
    // 128 + the signal's number (130 for SIGINT, 143 for SIGTERM).
    int exitStatus() const { return 128 + signal_; }

private:
    int signal_;
};

// "SIGINT", "SIGTERM", "SIGHUP".
std::string signalName(int signal);

namespace interrupts {

// Once per program (later calls do nothing), on the main thread.
void install();
// Throws Interrupted when one of the signals has arrived.
void check();
// Waits for the time or a signal, whichever comes first; throws Interrupted
// for a signal.
void sleepFor(std::chrono::milliseconds duration);
// Waits until the descriptor has input (or a hang-up or error) or the
// deadline passes; false when it passed. Throws Interrupted for a signal.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline);
// Stops the second-signal watcher (called once, at the end of main()).
void shutdown();

}  // namespace interrupts
}  // namespace tollrdr::tool

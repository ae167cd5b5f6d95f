// Debian's ser2net in front of a simulator's pty, for one test: a
// configuration of its own in the test's directory, listening on a free
// port of the loopback address only, started and stopped by the test
// (stopped for good when the object ends). Used by the network port's lane
// tests and by the Windows suite's simulator host.
//
// Threads: used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tollrdr::itest {

class Ser2net {
public:
    enum class Kind { Raw, Rfc2217 };

    // `dir` the test's directory (with a trailing slash), `device` the pty
    // ("/dev/pts/7"), `lineSpeed` ser2net's own setting of it. The port is
    // chosen now; start() begins serving it.
    Ser2net(std::string dir, std::string device, Kind kind, int lineSpeed = 115200);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // Starts ser2net and waits until it listens: "" then, else why not
    // (with ser2net's output). Starting again after stop() serves the same
    // port.
    std::string start(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Ends ser2net (SIGTERM, SIGKILL after the deadline) and reaps it.
    void stop(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }
    // "rfc2217://127.0.0.1:<port>" or "socket://127.0.0.1:<port>".
    std::string url() const;
    // What ser2net wrote to its output, for a failure's message.
    std::string output() const;

    // A loopback port nothing listens on right now.
    static int freeLoopbackPort();
    // Whether a TCP socket listens on 127.0.0.1:port (from /proc/net/tcp).
    static bool listening(int port);

private:
    std::string dir_;
    std::string device_;
    Kind kind_;
    int lineSpeed_;
    int port_;
    std::string config_;
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace tollrdr::itest

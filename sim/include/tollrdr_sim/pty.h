// A pseudo-terminal pair standing in for the reader's serial port.
//
// The simulator serves the master side; the library opens the slave by its
// path. The slave is put in raw mode at once (no echo, no line editing, no
// character translation) and one slave descriptor stays open for the pty's
// whole life, so the master never sees a hang-up while the library closes
// and reopens the port.
//
// Threads: created and destroyed by one thread; master() may then be used by
// the simulator's thread.
#pragma once

#include <string>

namespace tollrdr::sim {

class Pty {
public:
    // Opens a fresh pair; throws std::system_error on failure.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Non-blocking master descriptor.
    int master() const { return master_; }
    // "/dev/pts/N", and the same relative to "/dev/" ("pts/N").
    const std::string& slavePath() const { return path_; }
    std::string slaveName() const;

    // Makes the slave the controlling terminal of this process: a new
    // session (unless the process already leads one), then TIOCSCTTY.
    // Throws std::system_error when the system refuses.
    void makeControllingTerminal();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace tollrdr::sim

// The tool's own look at a reader's serial line: does the reader answer the
// link's reset request, and at which line speed?
//
// It speaks only the first step of the link protocol, in the simulator's
// frame codec (tollrdr_sim/frame_codec.h): the reset request is the control
// frame C0 (02 01 C0 C0 03); a reader answers it with the reset answer C1
// (02 01 C1 C1 03), and a reader that starts the handshake itself sends
// reset requests of its own. Either shows a reader on the line at that
// speed.
//
// The probe is shared; opening, setting and reading the line are the
// platform's (line_probe_posix.cpp, line_probe_win32.cpp: a COM port opened
// by its name, "\\.\COM12").
//
// Threads: used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tollrdr::tool {

inline constexpr uint8_t kResetRequest = 0xC0;
inline constexpr uint8_t kResetAnswer = 0xC1;

// A serial device opened raw for the probe; closed when it goes. It takes
// the device's advisory lock for as long as it is open, as the library
// does, so it never talks over a program that has the reader.
class ProbeLine {
public:
    // Opens the device (without making it the controlling terminal and
    // without waiting for a carrier); error() says why when it could not.
    explicit ProbeLine(const std::string& path);
    ~ProbeLine();
    ProbeLine(const ProbeLine&) = delete;
    ProbeLine& operator=(const ProbeLine&) = delete;

    bool isOpen() const { return handle_ != kClosed; }
    // errno of the open (Windows: its GetLastError())
    int error() const { return error_; }
    bool isTerminal() const;
    // False when another process holds the device's lock (Windows: true;
    // the system's open is exclusive already).
    bool lock();

    struct Answer {
        bool answered = false;
        uint8_t control = 0;      // the first reset frame the reader sent
        size_t bytes = 0;         // bytes that arrived at this speed
        long long elapsedMs = 0;  // from the first request to the answer
    };
    // Sets the line to the speed (a termios speed code, 8 data bits, no
    // parity, no flow control), sends the reset request, and waits for the
    // reader's reset frame; asks again after half the window.
    Answer probe(int speedCode, std::chrono::milliseconds window);

private:
    bool configure(int speedCode);
    bool write(const std::vector<uint8_t>& bytes);
    // Reads what arrives by the deadline: the number of bytes, 0 when none
    // came, -1 when the line is gone (a hang-up or an error).
    long read(uint8_t* buf, size_t size, std::chrono::steady_clock::time_point deadline);

    // The descriptor (Windows: the HANDLE); -1 is INVALID_HANDLE_VALUE too.
    static constexpr intptr_t kClosed = -1;
    intptr_t handle_ = kClosed;
    int error_ = 0;
};

}  // namespace tollrdr::tool

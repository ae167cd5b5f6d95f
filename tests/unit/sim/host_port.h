// The host's end of the simulator's pty for the simulator's own tests: a
// test plays the lane byte for byte, writing frames and reading the
// reader's frames with deadlines.
//
// Threads: used by the test's thread only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "tollrdr_sim/frame_codec.h"
#include "tollrdr_sim/simulator.h"

namespace tollrdr::sim {

using namespace std::chrono_literals;

// The host's end of the line: writes frames, reads frames with deadlines.
class HostPort {
public:
    explicit HostPort(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~HostPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Sets the line speed of the host's side, as a serial port is set.
    bool setSpeed(speed_t speed) {
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0) return false;
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
        return ::tcsetattr(fd_, TCSANOW, &tio) == 0;
    }

    void send(uint8_t control, const Bytes& payload = {}) {
        const Bytes wire = encodeFrame(control, payload);
        ASSERT_EQ(::write(fd_, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    }

    // The next frame (control byte first), or nullopt at the deadline.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = 1000ms) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            while (pos_ < len_) {
                if (decoder_.feed(buf_[pos_++])) {
                    return Bytes(decoder_.frame(), decoder_.frame() + decoder_.frameLength());
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            const ssize_t n = ::read(fd_, buf_, sizeof buf_);
            if (n <= 0) return std::nullopt;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
    }

    // Runs the host's side of the reset handshake.
    void connect() {
        send(0xC0);
        ASSERT_EQ(receive(), Bytes{0xC1});
        send(0x41);
    }

    // Sends one data frame and expects its acknowledgement.
    void sendData(uint8_t seq, const Bytes& payload) {
        send(seq, payload);
        ASSERT_EQ(receive(), Bytes{static_cast<uint8_t>(0x40 | seq)});
    }

private:
    int fd_;
    FrameDecoder decoder_;
    uint8_t buf_[4096];
    size_t pos_ = 0, len_ = 0;
};

}  // namespace tollrdr::sim

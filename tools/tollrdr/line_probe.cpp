// The reset-handshake probe (see line_probe.h).
#include "line_probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "interrupt.h"
#include "tollrdr_sim/frame_codec.h"

namespace tollrdr::tool {

ProbeLine::ProbeLine(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) error_ = errno;
}

ProbeLine::~ProbeLine() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
}

bool ProbeLine::isTerminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

// Returns at once instead of waiting for the holder, and is also false when the open failed.
bool ProbeLine::lock() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

bool ProbeLine::configure(int speedCode) {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return false;
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem control lines and CREAD turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at zero a read never waits and may return 0 on an empty queue, so probe() reads
    // only after waitReadable() reports input.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const auto speed = static_cast<speed_t>(speedCode);
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
    // Takes effect at once; the flush after it drops bytes queued at the previous speed, which
    // would otherwise count towards this one.
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
    ::tcflush(fd_, TCIOFLUSH);
    return true;
}

ProbeLine::Answer ProbeLine::probe(int speedCode, std::chrono::milliseconds window) {
    Answer answer;
    if (fd_ < 0 || !configure(speedCode)) return answer;
    using Clock = std::chrono::steady_clock;
    const std::vector<uint8_t> request = sim::encodeFrame(kResetRequest);
    const auto start = Clock::now();
    const auto end = start + window;
    auto nextRequest = start;
    // Lives across reads, so a frame split between two of them is still put together.
    sim::FrameDecoder decoder;
    while (Clock::now() < end) {
        if (Clock::now() >= nextRequest) {
            // EAGAIN means the output queue is full: this request is skipped and the next falls
            // due half a window later.
            if (::write(fd_, request.data(), request.size()) < 0 && errno != EAGAIN) break;
            // A 200 ms window sends at 0 and 100 ms; the third would fall due at 200, when the
            // loop ends.
            nextRequest += window / 2;
        }
        const auto until = std::min(end, nextRequest);
        if (!interrupts::waitReadable(fd_, until)) continue;
        uint8_t buf[256];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;  // a hang-up: nothing more will come
        answer.bytes += static_cast<size_t>(n);
        for (ssize_t i = 0; i < n; ++i) {
            if (!decoder.feed(buf[i])) continue;
            const uint8_t control = decoder.frame()[0];
            if (control == kResetAnswer || control == kResetRequest) {
                answer.answered = true;
                answer.control = control;
                // Counted from the first request, even if the second one drew the answer.
                answer.elapsedMs =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                        .count();
                return answer;
            }
        }
    }
    // No reset frame came, but bytes still tells a silent line from one that carried something
    // undecodable or unrelated.
    return answer;
}

}  // namespace tollrdr::tool

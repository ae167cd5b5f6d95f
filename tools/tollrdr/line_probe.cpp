// The reset-handshake probe (see line_probe.h).
#include "line_probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "interrupt.h"

namespace tollrdr::tool {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kDle = 0x10;

bool needsStuffing(uint8_t b) { return b == kStx || b == kEtx || b == kDle; }

void putStuffed(std::vector<uint8_t>& out, uint8_t b) {
    if (needsStuffing(b)) out.push_back(kDle);
    out.push_back(b);
}

}  // namespace

std::vector<uint8_t> encodeFrame(uint8_t control, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out{kStx};
    putStuffed(out, static_cast<uint8_t>(payload.size() + 1));
    putStuffed(out, control);
    uint8_t sum = control;
    for (uint8_t b : payload) {
        sum = static_cast<uint8_t>(sum + b);
        putStuffed(out, b);
    }
    putStuffed(out, sum);
    out.push_back(kEtx);
    return out;
}

void FrameReader::reset() {
    state_ = State::Hunt;
    dle_ = false;
}

std::optional<FrameReader::Frame> FrameReader::feed(uint8_t b) {
    if (state_ == State::Hunt) {
        if (dle_) {
            dle_ = false;  // a stuffed byte between frames is no start
        } else if (b == kDle) {
            dle_ = true;
        } else if (b == kStx) {
            state_ = State::Len;
        }
        return std::nullopt;
    }
    if (state_ == State::End) {
        std::optional<Frame> done;
        if (b == kEtx && !body_.empty()) {
            done = Frame{body_[0], std::vector<uint8_t>(body_.begin() + 1, body_.end())};
        }
        reset();
        dle_ = !done && b == kDle;
        return done;
    }
    // LEN, the body and CHS are stuffed.
    if (dle_) {
        dle_ = false;
        if (!needsStuffing(b)) {
            reset();
            return std::nullopt;
        }
    } else if (b == kStx || b == kEtx) {
        reset();
        return std::nullopt;
    } else if (b == kDle) {
        dle_ = true;
        return std::nullopt;
    }
    switch (state_) {
        case State::Len:
            if (b == 0) {
                reset();
                break;
            }
            left_ = b;
            sum_ = 0;
            body_.clear();
            state_ = State::Data;
            break;
        case State::Data:
            sum_ = static_cast<uint8_t>(sum_ + b);
            body_.push_back(b);
            if (--left_ == 0) state_ = State::Check;
            break;
        case State::Check:
            if (b == sum_) {
                state_ = State::End;
            } else {
                reset();
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

ProbeLine::ProbeLine(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) error_ = errno;
}

ProbeLine::~ProbeLine() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
}

bool ProbeLine::isTerminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

bool ProbeLine::lock() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

bool ProbeLine::configure(int speedCode) {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return false;
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const auto speed = static_cast<speed_t>(speedCode);
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
    ::tcflush(fd_, TCIOFLUSH);
    return true;
}

ProbeLine::Answer ProbeLine::probe(int speedCode, std::chrono::milliseconds window) {
    Answer answer;
    if (fd_ < 0 || !configure(speedCode)) return answer;
    using Clock = std::chrono::steady_clock;
    const std::vector<uint8_t> request = encodeFrame(kResetRequest);
    const auto start = Clock::now();
    const auto end = start + window;
    auto nextRequest = start;
    FrameReader reader;
    while (Clock::now() < end) {
        if (Clock::now() >= nextRequest) {
            if (::write(fd_, request.data(), request.size()) < 0 && errno != EAGAIN) break;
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
            auto frame = reader.feed(buf[i]);
            if (frame && (frame->control == kResetAnswer || frame->control == kResetRequest)) {
                answer.answered = true;
                answer.control = frame->control;
                answer.elapsedMs =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                        .count();
                return answer;
            }
        }
    }
    return answer;
}

}  // namespace tollrdr::tool

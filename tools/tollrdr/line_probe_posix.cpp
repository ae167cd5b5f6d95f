// The probe's line on Linux: a tty opened raw (see line_probe.h).
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "interrupt.h"
#include "line_probe.h"

namespace tollrdr::tool {
namespace {
int fdOf(intptr_t handle) { return static_cast<int>(handle); }
}  // namespace

ProbeLine::ProbeLine(const std::string& path) {
    handle_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle_ < 0) error_ = errno;
}

ProbeLine::~ProbeLine() {
    if (isOpen()) ::close(fdOf(handle_));  // the lock goes with the descriptor
}

bool ProbeLine::isTerminal() const { return fdOf(handle_) >= 0 && ::isatty(fdOf(handle_)) == 1; }

bool ProbeLine::lock() {
    return fdOf(handle_) >= 0 && ::flock(fdOf(handle_), LOCK_EX | LOCK_NB) == 0;
}

bool ProbeLine::configure(int speedCode) {
    termios t{};
    if (::tcgetattr(fdOf(handle_), &t) != 0) return false;
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const auto speed = static_cast<speed_t>(speedCode);
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
    if (::tcsetattr(fdOf(handle_), TCSANOW, &t) != 0) return false;
    ::tcflush(fdOf(handle_), TCIOFLUSH);
    return true;
}

bool ProbeLine::write(const std::vector<uint8_t>& bytes) {
    return ::write(fdOf(handle_), bytes.data(), bytes.size()) >= 0 || errno == EAGAIN;
}

long ProbeLine::read(uint8_t* buf, size_t size, std::chrono::steady_clock::time_point deadline) {
    if (!interrupts::waitReadable(fdOf(handle_), deadline)) return 0;
    const ssize_t n = ::read(fdOf(handle_), buf, size);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return n <= 0 ? -1 : static_cast<long>(n);
}

}  // namespace tollrdr::tool

// The serial-line kind of VComDevice on POSIX systems: a termios device
// opened raw, non-blocking and close-on-exec under "/dev/", and an event
// descriptor (eventfd) as the receive thread's wake-up. The thread sleeps in poll on both with no
// time-out, so an idle reader costs no wake-ups at all; a hung-up line (an
// unplugged USB adapter, a closed pty master) shows as
// POLLHUP/POLLERR/POLLNVAL.
//
// Exclusive use takes two locks, since neither covers every case alone: an
// advisory flock, which every open file of the device conflicts with (other
// programs that honour it, and a second open of this process under any
// name), and TIOCEXCL, which makes the kernel refuse further opens by
// anyone but root. Both go when the device is closed (TIOCEXCL would
// otherwise outlive this open while some other descriptor keeps the
// terminal).
//
// Low-latency mode is the serial driver's ASYNC_LOW_LATENCY flag
// (TIOCGSERIAL/TIOCSSERIAL); USB adapters with a latency timer then send
// every received byte on at once. A driver without it (a pty) refuses the
// request, which changes nothing.
//
// Runs on the threads the port policy calls it from (vcomport.cpp).
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vcomport_serial.h"

namespace {

constexpr short kHangUpEvents = POLLHUP | POLLERR | POLLNVAL;
constexpr short kInputEvents = POLLIN | POLLRDNORM | POLLRDBAND;
constexpr char kDevicePrefix[] = "/dev/";
constexpr char kPtyPrefix[] = "/dev/pts/";

// Raw line: no signals, no canonical input, no echo, no translation, no
// flow control, 8 data bits, receiver on, modem lines ignored. Stop bits,
// VMIN/VTIME and the other input flags keep what the device had.
void MakeRaw(termios& tio) {
    tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN);
    tio.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | ICRNL | IXON);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
}

bool SetSpeedCode(termios& tio, int speedCode) {
    return cfsetispeed(&tio, static_cast<speed_t>(speedCode)) == 0 &&
           cfsetospeed(&tio, static_cast<speed_t>(speedCode)) == 0;
}

// Empties the wake-up event, so the next wait sleeps again.
void DrainWakeup(int fd) {
    uint64_t count = 0;
    ssize_t n = read(fd, &count, sizeof count);
    (void)n;  // an empty event reads EAGAIN
}

}  // namespace

struct SerialDevice::State {
    int fd = -1;      // the device
    int wakeFd = -1;  // the receive thread's wake-up
    bool exclusive = false;
    bool latencyChanged = false;  // low-latency mode was switched on by this open
};

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// Low-latency mode: -1 when the driver has none, else whether it is on.
int LowLatencyFlag(int fd, serial_struct& serial) {
    std::memset(&serial, 0, sizeof serial);
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return -1;
    return (serial.flags & ASYNC_LOW_LATENCY) != 0 ? 1 : 0;
}

// Switches the mode; false when the driver refused.
bool SetLowLatencyFlag(int fd, serial_struct& serial, bool on) {
    if (on) {
        serial.flags |= ASYNC_LOW_LATENCY;
    } else {
        serial.flags &= ~ASYNC_LOW_LATENCY;
    }
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

}  // namespace

std::string SerialDevice::PathOf(const char* PortName) const {
    return std::string(kDevicePrefix) + (PortName != nullptr ? PortName : "");
}

bool SerialDevice::Reopenable(const std::string& path) const {
    return path.compare(0, sizeof kPtyPrefix - 1, kPtyPrefix) != 0;
}

int VComDevice::BitsPerSecond(const os::LineSettings& settings) {
    switch (static_cast<speed_t>(settings.speedCode)) {
        case B1200:
            return 1200;
        case B1800:
            return 1800;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        default:
            return 0;
    }
}

SerialDevice::SerialDevice() : s_(new State) {}

std::unique_ptr<VComDevice> MakeSerialDevice() {
    return std::make_unique<SerialDevice>();
}

SerialDevice::~SerialDevice() {
    Close();
    CloseWakeup();
}

bool SerialDevice::OpenWakeup() {
    if (s_->wakeFd < 0) s_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return s_->wakeFd >= 0;
}

void SerialDevice::CloseWakeup() {
    if (s_->wakeFd < 0) return;
    close(s_->wakeFd);
    s_->wakeFd = -1;
}

void SerialDevice::Wake() {
    if (s_->wakeFd < 0) return;
    const uint64_t one = 1;
    ssize_t n = write(s_->wakeFd, &one, sizeof one);
    (void)n;  // a full counter still wakes the reader
}

PortFault SerialDevice::Open(const std::string& path, std::string& reason) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        reason = ErrnoText(error);
        // EBUSY: another process holds it with TIOCEXCL.
        return error == EBUSY ? PortFault::Occupied : PortFault::Missing;
    }
    if (!isatty(fd)) {
        reason = ErrnoText(errno);
        close(fd);
        return PortFault::Unusable;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        reason = ErrnoText(EWOULDBLOCK);
        close(fd);
        return PortFault::Occupied;
    }
    // Root is not refused by TIOCEXCL; the flock above is what it meets.
    s_->exclusive = ioctl(fd, TIOCEXCL) == 0;
    s_->latencyChanged = false;
    s_->fd = fd;
    return PortFault::None;
}

bool SerialDevice::Configure(const os::LineSettings& settings, std::string& reason) {
    termios tio;
    if (tcgetattr(s_->fd, &tio) != 0) {
        reason = ErrnoText(errno);
        return false;
    }
    fcntl(s_->fd, F_SETFL, O_NONBLOCK);
    SetSpeedCode(tio, settings.speedCode);
    MakeRaw(tio);
    tcflow(s_->fd, TCOON);
    if (tcsetattr(s_->fd, TCSANOW, &tio) != 0) {
        reason = ErrnoText(errno);
        return false;
    }
    return true;
}

bool SerialDevice::RequestLowLatency() {
    serial_struct serial;
    const int on = LowLatencyFlag(s_->fd, serial);
    if (on != 0) return on == 1;
    s_->latencyChanged = SetLowLatencyFlag(s_->fd, serial, true);
    return s_->latencyChanged;
}

bool SerialDevice::SetSpeed(const os::LineSettings& settings) {
    termios tio;
    if (tcgetattr(s_->fd, &tio) != 0) return false;
    if (!SetSpeedCode(tio, settings.speedCode)) return false;
    return tcsetattr(s_->fd, TCSANOW, &tio) == 0;
}

void SerialDevice::DiscardInput() { tcflush(s_->fd, TCIFLUSH); }

bool SerialDevice::IsOpen() const { return s_->fd >= 0; }

int SerialDevice::ReadWaiting(BYTE* buf, int count) {
    return static_cast<int>(read(s_->fd, buf, static_cast<size_t>(count)));
}

VComDevice::WriteResult SerialDevice::Write(const BYTE* buf, int count, int64_t deadlineMs) {
    size_t done = 0;
    const size_t total = static_cast<size_t>(count);
    while (done < total) {
        const ssize_t n = write(s_->fd, buf + done, total - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return WriteResult::Failed;
        // The driver's buffer is full: wait until it takes more, or the
        // deadline. (Writes on the same device never overlap: the port
        // lock is held.)
        const int64_t left = deadlineMs - os::monotonicMs();
        if (left <= 0) return WriteResult::TimedOut;
        pollfd out = {s_->fd, POLLOUT, 0};
        if (poll(&out, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            return WriteResult::Failed;
        }
        if ((out.revents & kHangUpEvents) != 0) return WriteResult::Failed;
    }
    return WriteResult::Written;
}

bool SerialDevice::Present() {
    termios tio;
    return tcgetattr(s_->fd, &tio) == 0;  // EIO once the line hung up
}

VComDevice::Wait SerialDevice::WaitForInput() {
    pollfd fds[2] = {{s_->wakeFd, POLLIN, 0}, {s_->fd, kInputEvents, 0}};
    Wait w;
    if (poll(fds, 2, -1) < 0) return w;  // EINTR: the caller waits again
    if ((fds[0].revents & POLLIN) != 0) {
        DrainWakeup(s_->wakeFd);
        w.woken = true;
        return w;
    }
    w.input = (fds[1].revents & kInputEvents) != 0;
    w.hungUp = (fds[1].revents & kHangUpEvents) != 0;
    return w;
}

bool SerialDevice::Pause(int ms) {
    pollfd wake = {s_->wakeFd, POLLIN, 0};
    if (poll(&wake, 1, ms) <= 0 || (wake.revents & POLLIN) == 0) return false;
    DrainWakeup(s_->wakeFd);
    return true;
}

void SerialDevice::Close() {
    if (s_->fd < 0) return;
    tcflush(s_->fd, TCIOFLUSH);
    os::sleepMs(1);
    // Both fail harmlessly on a device that hung up.
    serial_struct serial;
    if (s_->latencyChanged && LowLatencyFlag(s_->fd, serial) == 1) {
        SetLowLatencyFlag(s_->fd, serial, false);
    }
    if (s_->exclusive) ioctl(s_->fd, TIOCNXCL);
    close(s_->fd);  // also drops the flock
    s_->fd = -1;
    s_->exclusive = false;
    s_->latencyChanged = false;
}

// VComDevice on POSIX systems: a termios device opened raw and non-blocking
// under "/dev/", and an event descriptor (eventfd) as the receive thread's
// wake-up. The thread sleeps in poll on both with no time-out, so an idle
// reader costs no wake-ups at all; a hung-up line (an unplugged USB
// adapter, a closed pty master) shows as POLLHUP/POLLERR/POLLNVAL.
//
// Runs on the threads the port policy calls it from (vcomport.cpp).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "vcomport_io.h"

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

struct VComDevice::State {
    int fd = -1;      // the device
    int wakeFd = -1;  // the receive thread's wake-up
};

std::string VComDevice::PathOf(const char* PortName) {
    return std::string(kDevicePrefix) + (PortName != nullptr ? PortName : "");
}

bool VComDevice::Reopenable(const std::string& path) {
    return path.compare(0, sizeof kPtyPrefix - 1, kPtyPrefix) != 0;
}

// A device that cannot be opened shows as a link that does not come up.
bool VComDevice::ReportsMissingDevice() { return false; }

VComDevice::VComDevice() : s_(new State) {}

VComDevice::~VComDevice() {
    Close();
    CloseWakeup();
}

bool VComDevice::OpenWakeup() {
    if (s_->wakeFd < 0) s_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return s_->wakeFd >= 0;
}

void VComDevice::CloseWakeup() {
    if (s_->wakeFd < 0) return;
    close(s_->wakeFd);
    s_->wakeFd = -1;
}

void VComDevice::Wake() {
    if (s_->wakeFd < 0) return;
    const uint64_t one = 1;
    ssize_t n = write(s_->wakeFd, &one, sizeof one);
    (void)n;  // a full counter still wakes the reader
}

VComDevice::OpenResult VComDevice::Open(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return OpenResult::Missing;
    s_->fd = fd;
    return OpenResult::Opened;
}

bool VComDevice::Configure(const os::LineSettings& settings) {
    termios tio;
    if (tcgetattr(s_->fd, &tio) != 0) return false;
    fcntl(s_->fd, F_SETFL, O_NONBLOCK);
    SetSpeedCode(tio, settings.speedCode);
    MakeRaw(tio);
    tcflow(s_->fd, TCOON);
    return tcsetattr(s_->fd, TCSANOW, &tio) == 0;
}

bool VComDevice::SetSpeed(const os::LineSettings& settings) {
    termios tio;
    if (tcgetattr(s_->fd, &tio) != 0) return false;
    if (!SetSpeedCode(tio, settings.speedCode)) return false;
    return tcsetattr(s_->fd, TCSANOW, &tio) == 0;
}

bool VComDevice::IsOpen() const { return s_->fd >= 0; }

int VComDevice::ReadWaiting(BYTE* buf, int count) {
    return static_cast<int>(read(s_->fd, buf, static_cast<size_t>(count)));
}

void VComDevice::Write(const BYTE* buf, int count) {
    ssize_t written = write(s_->fd, buf, static_cast<size_t>(count));
    (void)written;  // short or failed writes are made good by retransmission
}

VComDevice::Wait VComDevice::WaitForInput() {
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

bool VComDevice::Pause(int ms) {
    pollfd wake = {s_->wakeFd, POLLIN, 0};
    if (poll(&wake, 1, ms) <= 0 || (wake.revents & POLLIN) == 0) return false;
    DrainWakeup(s_->wakeFd);
    return true;
}

void VComDevice::Close() {
    if (s_->fd < 0) return;
    tcflush(s_->fd, TCIOFLUSH);
    os::sleepMs(1);
    close(s_->fd);
    s_->fd = -1;
}

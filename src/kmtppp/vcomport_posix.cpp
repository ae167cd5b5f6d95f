// VComPort and its receive thread on POSIX systems: a termios device opened
// raw and non-blocking, and a thread that waits for input and hands it to
// the engine (OnRxCh), which drains it.
//
// The thread sleeps in poll on the device and on a wake-up event descriptor,
// with no time-out: an idle reader costs no wake-ups at all, and closing the
// port wakes the thread at once through the event.
//
// A hung-up line (an unplugged USB adapter, a closed pty master) makes poll
// report POLLHUP/POLLERR at once on every call; a wake-up that yields no
// bytes therefore waits out a 50 ms period on the event alone, so a dead
// line costs no CPU.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "kmtprotocol.h"
#include "vcomport.h"

namespace {

constexpr int kPollPeriodMs = 50;

void ThreadEntry(void* arg) { static_cast<TComEventThread*>(arg)->Execute(); }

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

}  // namespace

struct VComPort::Impl {
    int bytesThisWake = 0;  // bytes the receive thread read since its last wake-up
    int wakeFd = -1;        // event descriptor that ends the receive thread's wait
};

namespace {

void Wake(int wakeFd) {
    if (wakeFd < 0) return;
    const uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;  // a full counter still wakes the reader
}

// Waits up to timeoutMs (-1: without limit) for the wake-up event or the
// device; an entry with a negative descriptor is ignored by poll.
int WaitForInput(pollfd (&fds)[2], int timeoutMs) {
    fds[0].revents = 0;
    fds[1].revents = 0;
    return poll(fds, 2, timeoutMs);
}

}  // namespace

// ---------------------------------------------------------------- thread

TComEventThread::TComEventThread(VComPort* Owner) : owner(Owner) {}

TComEventThread::~TComEventThread() { KillThread(false); }

bool TComEventThread::Run() {
    return worker.start(ThreadEntry, this, os::Thread::Priority::TimeCritical);
}

void TComEventThread::KillThread(bool /*flags*/) {
    mRun = false;
    Wake(owner->impl_->wakeFd);
    if (worker.joinable()) worker.join();
}

void TComEventThread::Execute() {
    VComPort* port = owner;
    const int fd = static_cast<int>(port->hComDevHandle.load());
    pollfd fds[2] = {{port->impl_->wakeFd, POLLIN, 0}, {fd, POLLIN | POLLRDNORM | POLLRDBAND, 0}};
    while (mRun.load()) {
        int ready = WaitForInput(fds, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (!mRun.load()) break;
        port->impl_->bytesThisWake = 0;
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLRDNORM | POLLRDBAND)) != 0) {
            port->owner->OnRxCh(1);
        }
        if (port->impl_->bytesThisWake > 0) continue;
        // Nothing to read although poll woke us: a hung-up or failed line
        // (POLLHUP, POLLERR, POLLNVAL, end of file). Sit out a period on the
        // wake-up event alone, so a closing port still ends the wait at once.
        // This is where a device that went away would be reopened.
        pollfd wake[2] = {{port->impl_->wakeFd, POLLIN, 0}, {-1, 0, 0}};
        WaitForInput(wake, kPollPeriodMs);
    }
}

// ---------------------------------------------------------------- port

VComPort::VComPort(TKMTCustomProtocol* Owner) : owner(Owner), impl_(new Impl) {}

VComPort::~VComPort() { Close(); }

void VComPort::Open(const char* PortName, const os::LineSettings& settings,
                    const os::LineSettings* /*alternative*/) {
    if (connected.load() || hComDevHandle.load() != kNoDevice) return;  // already open

    char path[128];
    snprintf(path, sizeof path, "/dev/%s", PortName != nullptr ? PortName : "");
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;

    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    cfsetispeed(&tio, static_cast<speed_t>(settings.speedCode));
    cfsetospeed(&tio, static_cast<speed_t>(settings.speedCode));
    MakeRaw(tio);
    tcflow(fd, TCOON);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return;
    }

    impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wakeFd < 0) {
        close(fd);
        return;
    }
    hComDevHandle = fd;
    TComEvtThread = new TComEventThread(this);
    if (!TComEvtThread->Run()) {
        delete TComEvtThread;
        TComEvtThread = nullptr;
        Close();
        return;
    }
    connected = true;
}

void VComPort::Close() {
    connected = false;
    // The thread goes first, so it never polls or reads a closed descriptor.
    if (TComEvtThread != nullptr) {
        TComEvtThread->KillThread(false);
        delete TComEvtThread;
        TComEvtThread = nullptr;
    }
    if (impl_->wakeFd >= 0) {
        close(impl_->wakeFd);
        impl_->wakeFd = -1;
    }
    os::Lock hold(ioLock);
    int fd = static_cast<int>(hComDevHandle.load());
    if (fd == kNoDevice) return;
    tcflush(fd, TCIOFLUSH);
    os::sleepMs(1);
    close(fd);
    hComDevHandle = kNoDevice;
}

int VComPort::ChangeBaud(const os::LineSettings& settings) {
    os::Lock hold(ioLock);
    int fd = static_cast<int>(hComDevHandle.load());
    if (fd == kNoDevice) return -1;
    termios tio;
    if (tcgetattr(fd, &tio) != 0) return -1;
    if (cfsetispeed(&tio, static_cast<speed_t>(settings.speedCode)) != 0) return -1;
    if (cfsetospeed(&tio, static_cast<speed_t>(settings.speedCode)) != 0) return -1;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return -1;
    return 0;
}

int VComPort::Read(BYTE* buf, int count) {
    int fd = static_cast<int>(hComDevHandle.load());
    if (fd == kNoDevice) return -1;
    ssize_t n = read(fd, buf, static_cast<size_t>(count));
    if (n > 0) impl_->bytesThisWake += static_cast<int>(n);
    return static_cast<int>(n);
}

int VComPort::Write(const BYTE* buf, int count) {
    os::Lock hold(ioLock);
    int fd = static_cast<int>(hComDevHandle.load());
    if (fd != kNoDevice) {
        ssize_t written = write(fd, buf, static_cast<size_t>(count));
        (void)written;  // short or failed writes are made good by retransmission
    }
    return count;
}

bool VComPort::DeviceMissing() const { return false; }

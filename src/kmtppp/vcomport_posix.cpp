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
// line costs no CPU. A device that hung up is closed and its name opened
// again every 50 ms by the receive thread, so an adapter plugged back in
// (the same name again) carries the link without the lane closing its
// handle; until then writes go nowhere and the link's own time-outs report
// the calls as failed. A pseudo-terminal named by its number is the one
// exception: a pty never comes back, and its number is soon handed to some
// other program's terminal, which must not be opened in its place.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kmtprotocol.h"
#include "vcomport.h"

namespace {

constexpr int kPollPeriodMs = 50;
constexpr short kHangUpEvents = POLLHUP | POLLERR | POLLNVAL;
constexpr char kPtyPrefix[] = "/dev/pts/";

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
    // What a device that hung up is opened again with (set by Open, the
    // speed kept current by ChangeBaud).
    std::string path;
    int speedCode = 15;
    bool reopenable = false;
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

// Opens and configures the device: its descriptor, or -1.
int OpenDevice(const char* path, int speedCode) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    cfsetispeed(&tio, static_cast<speed_t>(speedCode));
    cfsetospeed(&tio, static_cast<speed_t>(speedCode));
    MakeRaw(tio);
    tcflow(fd, TCOON);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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
    pollfd fds[2] = {
        {port->impl_->wakeFd, POLLIN, 0},
        {static_cast<int>(port->hComDevHandle.load()), POLLIN | POLLRDNORM | POLLRDBAND, 0}};
    while (mRun.load()) {
        if (fds[1].fd < 0) {
            // The device hung up: try its name again once per period.
            pollfd wake[2] = {{port->impl_->wakeFd, POLLIN, 0}, {-1, 0, 0}};
            WaitForInput(wake, kPollPeriodMs);
            if (mRun.load()) fds[1].fd = port->ReopenDevice();
            continue;
        }
        int ready = WaitForInput(fds, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (!mRun.load()) break;
        port->impl_->bytesThisWake = 0;
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLRDNORM | POLLRDBAND)) != 0) {
            port->owner->OnRxCh(1);
        }
        if (port->impl_->bytesThisWake > 0) continue;
        // Nothing to read although poll woke us: a hung-up or failed line
        // (POLLHUP, POLLERR, POLLNVAL, end of file).
        if ((fds[1].revents & kHangUpEvents) != 0 && port->impl_->reopenable) {
            port->DropDevice();
            fds[1].fd = -1;
            continue;
        }
        // Sit out a period on the wake-up event alone, so a closing port
        // still ends the wait at once.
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
    int fd = OpenDevice(path, settings.speedCode);
    if (fd < 0) return;
    impl_->path = path;
    impl_->speedCode = settings.speedCode;
    impl_->reopenable = impl_->path.compare(0, sizeof kPtyPrefix - 1, kPtyPrefix) != 0;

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
    impl_->speedCode = settings.speedCode;
    return 0;
}

void VComPort::DropDevice() {
    os::Lock hold(ioLock);
    int fd = static_cast<int>(hComDevHandle.load());
    if (fd == kNoDevice) return;
    close(fd);
    hComDevHandle = kNoDevice;
}

int VComPort::ReopenDevice() {
    int fd = OpenDevice(impl_->path.c_str(), impl_->speedCode);
    if (fd < 0) return -1;
    {
        os::Lock hold(ioLock);
        hComDevHandle = fd;
    }
    owner->OnLineReopened();
    return fd;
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

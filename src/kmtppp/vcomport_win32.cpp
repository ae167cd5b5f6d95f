// The serial-line kind of VComDevice on Win32 serial I/O (Windows builds).
//
// The device is opened overlapped under "\\.\" (so names above COM9 work);
// reads and writes are overlapped calls that wait for their own event, so
// the receive thread can read while a state-machine thread writes.
//
// The receive thread waits for input with a read of one byte, not with
// WaitCommEvent: the line has no read time-outs, so that read ends when a
// byte has come, and the thread waits for it or for its wake-up. The byte is
// kept with the device and handed on first, then the bytes ClearCommError
// reports waiting, which ReadWaiting reads exactly (a read of bytes already
// there ends at once). A read is an ordinary operation of the driver and of
// wine's server; an overlapped WaitCommEvent is not: wine serves each one on
// a thread of its own, which starts and ends through the loader. While a
// program unloaded the library under the loader lock, such a wait could
// neither end nor be cancelled, and closing the reader took seconds; on a
// pty wine also ends every such wait after a few milliseconds, which made
// the idle receive thread spin. (Read time-outs cannot do the same job:
// "return as soon as a byte is there" is spelled differently by Windows and
// by wine.) The driver's event character and comm mask are not used.
//
// Every wait has a deadline (os::win32::waitUntil), but the receive
// thread's idle wait for input or its wake-up: a write waits until the
// deadline the port gives it, a read of bytes already waiting and the end
// of a cancelled operation a short fixed time. An operation that has not
// ended by then may still be under way in the driver, so its OVERLAPPED
// and buffer belong to the device state, never to a caller's stack, and an
// operation still pending is not followed by another of its kind until it
// has ended (the receive thread's read is waited for again instead).
//
// A device that is gone (an unplugged USB adapter) fails its status
// request (ClearCommError); that is what tells a hang-up from a read the
// driver merely ended early.
//
// Runs on the threads the port policy calls it from (vcomport.cpp).
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "../platform/os_win32_internal.h"
#include "comm_line_win32.h"
#include "vcomport_serial.h"

namespace {

constexpr const char* kDefaultSettings = "38400,N,8,1";
constexpr const char kDevicePrefix[] = "\\\\.\\";
// Reading bytes the driver reports waiting completes at once; this bounds a
// driver that does not.
constexpr int kReadWaitMs = 1000;
// How long a cancelled operation may take to end.
constexpr int kCancelWaitMs = 500;
// The receive thread's read for input: one byte, which ends it as soon as
// anything comes; what follows is read by ReadWaiting.
constexpr size_t kInputReadSize = 1;

int64_t deadlineIn(int ms) { return os::monotonicMs() + ms; }

// How an overlapped operation just started on h ended by the deadline.
enum class Finish { Done, Failed, TimedOut };

// Cancels the operation of this thread on h and waits a short time for its
// end; true when it ended (done then says what it moved before the cancel
// took hold).
bool cancelOverlapped(HANDLE h, OVERLAPPED& ov, DWORD& done) {
    CancelIo(h);  // the operation was started by this thread
    if (os::win32::waitUntil(ov.hEvent, deadlineIn(kCancelWaitMs)) != WAIT_OBJECT_0) return false;
    if (!GetOverlappedResult(h, &ov, &done, FALSE)) done = 0;
    return true;
}

// After ReadFile/WriteFile returned FALSE: waits for the operation until the
// deadline; one still under way then is cancelled, and `pending` says
// whether it had not even ended after that.
Finish finishOverlapped(HANDLE h, OVERLAPPED& ov, DWORD& done, int64_t deadlineMs, bool& pending) {
    pending = false;
    if (GetLastError() != ERROR_IO_PENDING) return Finish::Failed;
    if (os::win32::waitUntil(ov.hEvent, deadlineMs) == WAIT_OBJECT_0) {
        return GetOverlappedResult(h, &ov, &done, FALSE) ? Finish::Done : Finish::Failed;
    }
    pending = !cancelOverlapped(h, ov, done);
    return Finish::TimedOut;
}

}  // namespace

struct SerialDevice::State {
    HANDLE h = INVALID_HANDLE_VALUE;
    // One event per direction: a read and a write may be pending at the
    // same time.
    HANDLE readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The receive thread's wake-up; auto-reset, so a wait takes it once.
    HANDLE wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The receive thread's reads (for input, and of what is waiting) and
    // the bytes a read for input brought that were not handed on yet.
    std::vector<BYTE> readBuf;
    OVERLAPPED readOv = {};
    bool readPending = false;
    std::vector<BYTE> kept;
    size_t keptAt = 0;
    std::vector<BYTE> writeBuf;
    OVERLAPPED writeOv = {};
    bool writePending = false;

    ~State() {
        for (HANDLE e : {readEvent, writeEvent, wakeEvent}) {
            if (e) CloseHandle(e);
        }
    }

    // An earlier operation that could not be cancelled in time: true while
    // it is still under way.
    bool stillPending(OVERLAPPED& ov, bool& pending) {
        if (!pending) return false;
        DWORD ignored = 0;
        if (!GetOverlappedResult(h, &ov, &ignored, FALSE) &&
            GetLastError() == ERROR_IO_INCOMPLETE) {
            return true;
        }
        pending = false;
        return false;
    }

    size_t keptCount() const { return kept.size() - keptAt; }

    // Keeps what the read for input brought, to be handed on first.
    void keep(DWORD done) {
        kept.assign(readBuf.begin(), readBuf.begin() + std::min<size_t>(done, readBuf.size()));
        keptAt = 0;
    }

    // Begins the read for input; false when the driver refused it. It may
    // complete at once (bytes kept, not pending).
    bool beginInputRead() {
        readBuf.resize(kInputReadSize);
        ZeroMemory(&readOv, sizeof readOv);
        readOv.hEvent = readEvent;
        ResetEvent(readEvent);
        DWORD done = 0;
        if (ReadFile(h, readBuf.data(), static_cast<DWORD>(readBuf.size()), &done, &readOv)) {
            keep(done);
            return true;
        }
        if (GetLastError() != ERROR_IO_PENDING) return false;
        readPending = true;
        return true;
    }
};

std::string SerialDevice::PathOf(const char* PortName) const {
    return std::string(kDevicePrefix) + (PortName != nullptr ? PortName : "");
}

bool SerialDevice::Reopenable(const std::string& /*path*/) const { return true; }

int VComDevice::BitsPerSecond(const os::LineSettings& settings) {
    return std::atoi(settings.text.c_str());  // "38400,N,8,1"
}

SerialDevice::SerialDevice() : s_(new State) {}

std::unique_ptr<VComDevice> MakeSerialDevice() { return std::make_unique<SerialDevice>(); }

SerialDevice::~SerialDevice() { Close(); }

bool SerialDevice::OpenWakeup() {
    ResetEvent(s_->wakeEvent);
    return s_->wakeEvent != nullptr;
}

void SerialDevice::CloseWakeup() {}

void SerialDevice::Wake() { SetEvent(s_->wakeEvent); }

PortFault SerialDevice::Open(const std::string& path, std::string& reason) {
    // No sharing: the system refuses the port to anyone else while it is
    // open here. Not inheritable (no security attributes): a child process
    // of the lane program must not keep the port busy after the reader is
    // closed.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        reason = os::win32::systemMessage(error);
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                   ? PortFault::Occupied
                   : PortFault::Missing;
    }
    s_->h = h;
    return PortFault::None;
}

bool SerialDevice::Configure(const os::LineSettings& settings, std::string& reason) {
    // No read time-outs: a read ends when it has the bytes it asked for.
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    if (!ApplyRawLine(s_->h, settings.text) || !SetCommTimeouts(s_->h, &timeouts)) {
        reason = os::win32::systemMessage(GetLastError());
        return false;
    }
    return true;
}

// The system offers no call for it: adapters keep their driver's setting.
bool SerialDevice::RequestLowLatency() { return false; }

bool SerialDevice::SetSpeed(const os::LineSettings& settings) {
    return ApplyRawLine(s_->h, settings.text);
}

// Clears the driver's receive buffer only: the read for input under way is
// left to end as it would, and a byte it brought stays with the receive
// thread, whose own it is (one byte holds no frame).
void SerialDevice::DiscardInput() { PurgeComm(s_->h, PURGE_RXCLEAR); }

bool SerialDevice::IsOpen() const { return s_->h != INVALID_HANDLE_VALUE; }

int SerialDevice::ReadWaiting(BYTE* buf, int count) {
    State& io = *s_;
    if (count <= 0 || io.stillPending(io.readOv, io.readPending)) return -1;
    // First what the read for input brought, in the order it came.
    int got = 0;
    if (io.keptCount() > 0) {
        got = static_cast<int>(std::min(io.keptCount(), static_cast<size_t>(count)));
        CopyMemory(buf, io.kept.data() + io.keptAt, static_cast<size_t>(got));
        io.keptAt += static_cast<size_t>(got);
        if (got == count) return got;
    }
    // Then never more than is waiting: the read then ends at once.
    DWORD errors = 0;
    COMSTAT stat;
    ZeroMemory(&stat, sizeof stat);
    if (!ClearCommError(io.h, &errors, &stat)) return got > 0 ? got : -1;
    DWORD want = static_cast<DWORD>(count - got);
    if (stat.cbInQue == 0) return got;
    if (stat.cbInQue < want) want = stat.cbInQue;
    io.readBuf.resize(want);
    ZeroMemory(&io.readOv, sizeof io.readOv);
    io.readOv.hEvent = io.readEvent;
    ResetEvent(io.readEvent);
    DWORD done = 0;
    if (!ReadFile(io.h, io.readBuf.data(), want, &done, &io.readOv) &&
        finishOverlapped(io.h, io.readOv, done, deadlineIn(kReadWaitMs), io.readPending) !=
            Finish::Done) {
        return got > 0 ? got : -1;
    }
    CopyMemory(buf + got, io.readBuf.data(), done);
    return got + static_cast<int>(done);
}

VComDevice::WriteResult SerialDevice::Write(const BYTE* buf, int count, int64_t deadlineMs) {
    State& io = *s_;
    if (io.stillPending(io.writeOv, io.writePending)) return WriteResult::Failed;
    io.writeBuf.assign(buf, buf + count);
    ZeroMemory(&io.writeOv, sizeof io.writeOv);
    io.writeOv.hEvent = io.writeEvent;
    ResetEvent(io.writeEvent);
    DWORD done = 0;
    if (!WriteFile(io.h, io.writeBuf.data(), static_cast<DWORD>(count), &done, &io.writeOv)) {
        switch (finishOverlapped(io.h, io.writeOv, done, deadlineMs, io.writePending)) {
            case Finish::Done:
                break;
            case Finish::Failed:
                return WriteResult::Failed;
            case Finish::TimedOut:
                return WriteResult::TimedOut;
        }
    }
    return done == static_cast<DWORD>(count) ? WriteResult::Written : WriteResult::Failed;
}

bool SerialDevice::Present() {
    DWORD errors = 0;
    COMSTAT stat;
    ZeroMemory(&stat, sizeof stat);
    return ClearCommError(s_->h, &errors, &stat) != FALSE;
}

VComDevice::Wait SerialDevice::WaitForInput() {
    State& io = *s_;
    Wait w;
    if (io.keptCount() == 0) {
        // A read for input that could not be cancelled at the last wake-up
        // is waited for again rather than followed by another.
        if (!io.readPending && !io.beginInputRead()) w.failed = true;
        if (io.readPending) {
            // The receive thread's idle wait: input or its wake-up.
            HANDLE wake[2] = {io.readEvent, io.wakeEvent};
            DWORD done = 0;
            if (os::win32::waitUntil(wake, 2, os::win32::kNoDeadline) != WAIT_OBJECT_0) {
                // Woken: the read is taken back, so that nothing of this
                // thread's is under way when it stops; bytes it brought
                // before the cancel took hold are kept for the next wait.
                if (cancelOverlapped(io.h, io.readOv, done)) {
                    io.readPending = false;
                    io.keep(done);
                }
                w.woken = true;
                return w;
            }
            io.readPending = false;
            if (GetOverlappedResult(io.h, &io.readOv, &done, FALSE)) {
                io.keep(done);
            } else {
                w.failed = true;
            }
        }
    }
    DWORD errors = 0;
    COMSTAT stat;
    ZeroMemory(&stat, sizeof stat);
    if (!ClearCommError(io.h, &errors, &stat)) {
        w.hungUp = true;  // no status from a device that is gone
    }
    const size_t waiting = io.keptCount() + (w.hungUp ? 0 : stat.cbInQue);
    if (waiting > 0) {
        w.input = true;
        w.waiting = static_cast<int>(waiting);
    }
    return w;
}

bool SerialDevice::Pause(int ms) {
    return os::win32::waitUntil(s_->wakeEvent, deadlineIn(ms)) == WAIT_OBJECT_0;
}

void SerialDevice::Close() {
    if (s_->h == INVALID_HANDLE_VALUE) return;
    // Ends whatever is still under way on the handle; the receive thread
    // took its read back when it was woken to stop.
    CloseHandle(s_->h);
    s_->h = INVALID_HANDLE_VALUE;
    s_->readPending = false;
    s_->writePending = false;
    s_->kept.clear();
    s_->keptAt = 0;
}

bool ApplyRawLine(HANDLE h, const std::string& text) {
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return false;
    if (!BuildCommDCBA(text.empty() ? kDefaultSettings : text.c_str(), &dcb)) return false;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.ErrorChar = 0;
    dcb.EvtChar = 0;
    return SetCommState(h, &dcb) != FALSE;
}

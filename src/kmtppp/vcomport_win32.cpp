// The serial-line kind of VComDevice on Win32 serial I/O (Windows builds).
//
// The device is opened overlapped under "\\.\" (so names above COM9 work);
// reads and writes are overlapped calls that wait for their own event, so
// the receive thread can read while a state-machine thread writes. The
// receive thread waits with WaitCommEvent and its wake-up event; after
// every wait the number of bytes ClearCommError reports waiting is handed
// on, and ReadWaiting reads exactly those.
//
// The comm mask is EV_RXCHAR | EV_RXFLAG | EV_ERR, not EV_RXFLAG alone: the
// event character (ETX) wake-up is lost wherever the driver does not raise
// EV_RXFLAG (several USB-serial drivers ignore EvtChar, and so does wine), and
// a frame would then sit unread until the next one. With EV_RXCHAR the same
// bytes reach the engine in the same order, only sooner.
//
// Every wait has a deadline (os::win32::waitUntil), but the receive
// thread's idle wait for input or its wake-up: a write waits until the
// deadline the port gives it, a read of bytes already waiting and the end
// of a cancelled operation a short fixed time. An operation that has not
// ended by then may still be under way in the driver, so its OVERLAPPED
// and buffer belong to the device state, never to a caller's stack, and a
// write still pending is not followed by another until it has ended.
//
// A device that is gone (an unplugged USB adapter) fails its status
// request (ClearCommError); that is what tells a hang-up from a wait the
// driver merely ended early.
//
// Runs on the threads the port policy calls it from (vcomport.cpp).
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "../platform/os_win32_internal.h"
#include "comm_line_win32.h"
#include "vcomport_serial.h"

namespace {

constexpr const char* kDefaultSettings = "38400,N,8,1";
constexpr const char kDevicePrefix[] = "\\\\.\\";
constexpr DWORD kCommMask = EV_RXCHAR | EV_RXFLAG | EV_ERR;
constexpr char kEventChar = 0x03;  // ETX, the last byte of every frame
// Reading bytes the driver reports waiting completes at once; this bounds a
// driver that does not.
constexpr int kReadWaitMs = 1000;
// How long a cancelled operation may take to end.
constexpr int kCancelWaitMs = 500;
// How long the end of a comm-event wait is awaited when the thread stops,
// and how often it is cancelled again meanwhile.
constexpr int kRetireWaitMs = 2000;
constexpr int kRetireStepMs = 100;

int64_t deadlineIn(int ms) { return os::monotonicMs() + ms; }

// How an overlapped operation just started on h ended by the deadline.
enum class Finish { Done, Failed, TimedOut };

// After ReadFile/WriteFile returned FALSE: waits for the operation until the
// deadline; one still under way then is cancelled, and `pending` says
// whether it had not even ended after that.
Finish finishOverlapped(HANDLE h, OVERLAPPED& ov, DWORD& done, int64_t deadlineMs, bool& pending) {
    pending = false;
    if (GetLastError() != ERROR_IO_PENDING) return Finish::Failed;
    if (os::win32::waitUntil(ov.hEvent, deadlineMs) == WAIT_OBJECT_0) {
        return GetOverlappedResult(h, &ov, &done, FALSE) ? Finish::Done : Finish::Failed;
    }
    CancelIo(h);  // the operation was started by this thread
    if (os::win32::waitUntil(ov.hEvent, deadlineIn(kCancelWaitMs)) == WAIT_OBJECT_0) {
        GetOverlappedResult(h, &ov, &done, FALSE);
    } else {
        pending = true;
    }
    return Finish::TimedOut;
}

}  // namespace

struct SerialDevice::State {
    HANDLE h = INVALID_HANDLE_VALUE;
    // One event per direction and one for the comm-event wait: the three
    // operations may be pending at the same time.
    HANDLE readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE waitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The receive thread's wake-up; auto-reset, so a wait takes it once.
    HANDLE wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The comm-event wait's OVERLAPPED and event mask live with the device,
    // not on the receive thread's stack: the driver writes both when the
    // wait completes.
    OVERLAPPED waitOv = {};
    DWORD waitMask = 0;
    bool waitPending = false;
    // The operations' buffers and OVERLAPPEDs (see the unit comment).
    std::vector<BYTE> readBuf;
    OVERLAPPED readOv = {};
    bool readPending = false;
    std::vector<BYTE> writeBuf;
    OVERLAPPED writeOv = {};
    bool writePending = false;

    ~State() {
        for (HANDLE e : {readEvent, writeEvent, waitEvent, wakeEvent}) {
            if (e) CloseHandle(e);
        }
    }

    // Ends a pending comm-event wait before its thread goes on: CancelIo is
    // the documented way; SetCommMask(0) the one that also reaches serial
    // waits where CancelIo does not (wine). Both are repeated every step
    // until the wait has completed or the time is up; closing the handle
    // ends it in any case, and its OVERLAPPED lives on with this state.
    void retireWait() {
        if (!waitPending) return;
        CancelIo(h);
        const int64_t deadline = deadlineIn(kRetireWaitMs);
        DWORD ignored = 0;
        while (!GetOverlappedResult(h, &waitOv, &ignored, FALSE) &&
               GetLastError() == ERROR_IO_INCOMPLETE) {
            if (os::monotonicMs() >= deadline) return;
            if (os::win32::waitUntil(waitOv.hEvent, deadlineIn(kRetireStepMs)) == WAIT_TIMEOUT) {
                CancelIo(h);
                SetCommMask(h, 0);
            }
        }
        waitPending = false;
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
};

std::string SerialDevice::PathOf(const char* PortName) const {
    return std::string(kDevicePrefix) + (PortName != nullptr ? PortName : "");
}

bool SerialDevice::Reopenable(const std::string& /*path*/) const { return true; }

int VComDevice::BitsPerSecond(const os::LineSettings& settings) {
    return std::atoi(settings.text.c_str());  // "38400,N,8,1"
}

SerialDevice::SerialDevice() : s_(new State) {}

std::unique_ptr<VComDevice> MakeSerialDevice() {
    return std::make_unique<SerialDevice>();
}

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
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;  // reads return at once with what is waiting
    if (!ApplyRawLine(s_->h, settings.text, kEventChar) || !SetCommTimeouts(s_->h, &timeouts) ||
        !SetCommMask(s_->h, kCommMask)) {
        reason = os::win32::systemMessage(GetLastError());
        return false;
    }
    return true;
}

// The system offers no call for it: adapters keep their driver's setting.
bool SerialDevice::RequestLowLatency() { return false; }

bool SerialDevice::SetSpeed(const os::LineSettings& settings) {
    return ApplyRawLine(s_->h, settings.text, kEventChar);
}

// Clears the driver's receive buffer only: a read under way is left to end
// as it would.
void SerialDevice::DiscardInput() { PurgeComm(s_->h, PURGE_RXCLEAR); }

bool SerialDevice::IsOpen() const { return s_->h != INVALID_HANDLE_VALUE; }

int SerialDevice::ReadWaiting(BYTE* buf, int count) {
    State& io = *s_;
    if (count <= 0 || io.stillPending(io.readOv, io.readPending)) return -1;
    // Never more than is waiting: the read then completes at once even where
    // a driver lets a read with nothing waiting pend despite the
    // read-returns-at-once time-outs (wine does), which would stall the
    // receive thread and its shutdown.
    DWORD errors = 0;
    COMSTAT stat;
    ZeroMemory(&stat, sizeof stat);
    if (!ClearCommError(io.h, &errors, &stat)) return -1;
    if (stat.cbInQue == 0) return 0;
    if (stat.cbInQue < static_cast<DWORD>(count)) count = static_cast<int>(stat.cbInQue);
    io.readBuf.resize(static_cast<size_t>(count));
    ZeroMemory(&io.readOv, sizeof io.readOv);
    io.readOv.hEvent = io.readEvent;
    ResetEvent(io.readEvent);
    DWORD done = 0;
    if (!ReadFile(io.h, io.readBuf.data(), static_cast<DWORD>(count), &done, &io.readOv) &&
        finishOverlapped(io.h, io.readOv, done, deadlineIn(kReadWaitMs), io.readPending) !=
            Finish::Done) {
        return -1;
    }
    CopyMemory(buf, io.readBuf.data(), done);
    return static_cast<int>(done);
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
    OVERLAPPED& ov = io.waitOv;
    ZeroMemory(&ov, sizeof ov);
    ov.hEvent = io.waitEvent;
    ResetEvent(io.waitEvent);
    io.waitMask = 0;
    Wait w;
    if (!WaitCommEvent(io.h, &io.waitMask, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            w.failed = true;
        } else {
            io.waitPending = true;
            // The receive thread's idle wait: input or its wake-up.
            HANDLE wake[2] = {io.waitEvent, io.wakeEvent};
            if (os::win32::waitUntil(wake, 2, os::win32::kNoDeadline) != WAIT_OBJECT_0) {
                io.retireWait();
                // Retiring may have cleared the mask; the thread may wait
                // again (it was woken to check the line, not to stop).
                SetCommMask(io.h, kCommMask);
                w.woken = true;
                return w;
            }
            // Completed (possibly with an error): collected before the
            // OVERLAPPED is used again; the event is set, so this does not
            // wait.
            DWORD ignored = 0;
            if (!GetOverlappedResult(io.h, &ov, &ignored, FALSE)) w.failed = true;
            io.waitPending = false;
        }
    }
    DWORD errors = 0;
    COMSTAT stat;
    ZeroMemory(&stat, sizeof stat);
    if (!ClearCommError(io.h, &errors, &stat)) {
        w.hungUp = true;  // no status from a device that is gone
    } else if (stat.cbInQue > 0) {
        w.input = true;
        w.waiting = static_cast<int>(stat.cbInQue);
    }
    return w;
}

bool SerialDevice::Pause(int ms) {
    return os::win32::waitUntil(s_->wakeEvent, deadlineIn(ms)) == WAIT_OBJECT_0;
}

void SerialDevice::Close() {
    if (s_->h == INVALID_HANDLE_VALUE) return;
    s_->retireWait();
    // Ends whatever is still under way on the handle.
    CloseHandle(s_->h);
    s_->h = INVALID_HANDLE_VALUE;
    s_->waitPending = false;
    s_->readPending = false;
    s_->writePending = false;
}

bool ApplyRawLine(HANDLE h, const std::string& text, char eventChar) {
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
    dcb.EvtChar = eventChar;
    return SetCommState(h, &dcb) != FALSE;
}

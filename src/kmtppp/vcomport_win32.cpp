// VComDevice on Win32 serial I/O (Windows builds).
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
// Runs on the threads the port policy calls it from (vcomport.cpp).
#include <windows.h>

#include "../platform/os_win32_internal.h"
#include "vcomport_io.h"

namespace {

constexpr const char* kDefaultSettings = "38400,N,8,1";
constexpr const char kDevicePrefix[] = "\\\\.\\";
constexpr DWORD kCommMask = EV_RXCHAR | EV_RXFLAG | EV_ERR;
constexpr char kEventChar = 0x03;  // ETX, the last byte of every frame

// The line settings text and the fixed raw-line choices in one DCB.
bool applySettings(HANDLE h, const std::string& text) {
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
    dcb.EvtChar = kEventChar;
    return SetCommState(h, &dcb) != FALSE;
}

// Waits for an overlapped operation started on h; false when it failed.
bool finishOverlapped(HANDLE h, OVERLAPPED* ov, DWORD* done) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    WaitForSingleObject(ov->hEvent, INFINITE);
    return GetOverlappedResult(h, ov, done, FALSE) != FALSE;
}

}  // namespace

struct VComDevice::State {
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

    ~State() {
        for (HANDLE e : {readEvent, writeEvent, waitEvent, wakeEvent}) {
            if (e) CloseHandle(e);
        }
    }

    // Ends a pending comm-event wait: the driver writes the event mask and
    // the status into this state when the wait completes, so the wait must
    // be over before the handle goes. CancelIo is the documented way;
    // SetCommMask(0) the one that also reaches serial waits where CancelIo
    // does not (wine). Both are repeated every 100 ms until the wait has
    // completed.
    void retireWait() {
        if (!waitPending) return;
        CancelIo(h);
        DWORD ignored = 0;
        while (!GetOverlappedResult(h, &waitOv, &ignored, FALSE) &&
               GetLastError() == ERROR_IO_INCOMPLETE) {
            if (WaitForSingleObject(waitOv.hEvent, 100) == WAIT_TIMEOUT) {
                CancelIo(h);
                SetCommMask(h, 0);
            }
        }
        waitPending = false;
    }
};

std::string VComDevice::PathOf(const char* PortName) {
    return std::string(kDevicePrefix) + (PortName != nullptr ? PortName : "");
}

bool VComDevice::Reopenable(const std::string& /*path*/) { return true; }

VComDevice::VComDevice() : s_(new State) {}

VComDevice::~VComDevice() { Close(); }

bool VComDevice::OpenWakeup() {
    ResetEvent(s_->wakeEvent);
    return s_->wakeEvent != nullptr;
}

void VComDevice::CloseWakeup() {}

void VComDevice::Wake() { SetEvent(s_->wakeEvent); }

PortFault VComDevice::Open(const std::string& path, std::string& reason) {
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

bool VComDevice::Configure(const os::LineSettings& settings, std::string& reason) {
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;  // reads return at once with what is waiting
    if (!applySettings(s_->h, settings.text) || !SetCommTimeouts(s_->h, &timeouts) ||
        !SetCommMask(s_->h, kCommMask)) {
        reason = os::win32::systemMessage(GetLastError());
        return false;
    }
    return true;
}

// The system offers no call for it: adapters keep their driver's setting.
bool VComDevice::RequestLowLatency() { return false; }

bool VComDevice::SetSpeed(const os::LineSettings& settings) {
    return applySettings(s_->h, settings.text);
}

bool VComDevice::IsOpen() const { return s_->h != INVALID_HANDLE_VALUE; }

int VComDevice::ReadWaiting(BYTE* buf, int count) {
    if (count <= 0) return -1;
    // Never more than is waiting: the read then completes at once even where
    // a driver lets a read with nothing waiting pend despite the
    // read-returns-at-once time-outs (wine does), which would stall the
    // receive thread and its shutdown.
    DWORD errors = 0;
    COMSTAT stat;
    ZeroMemory(&stat, sizeof stat);
    if (!ClearCommError(s_->h, &errors, &stat)) return -1;
    if (stat.cbInQue == 0) return 0;
    if (stat.cbInQue < static_cast<DWORD>(count)) count = static_cast<int>(stat.cbInQue);
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    ov.hEvent = s_->readEvent;
    DWORD done = 0;
    if (!ReadFile(s_->h, buf, static_cast<DWORD>(count), &done, &ov) &&
        !finishOverlapped(s_->h, &ov, &done)) {
        return -1;
    }
    return static_cast<int>(done);
}

void VComDevice::Write(const BYTE* buf, int count) {
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    ov.hEvent = s_->writeEvent;
    DWORD done = 0;
    if (!WriteFile(s_->h, buf, static_cast<DWORD>(count), &done, &ov)) {
        finishOverlapped(s_->h, &ov, &done);
    }
}

VComDevice::Wait VComDevice::WaitForInput() {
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
            HANDLE wake[2] = {io.waitEvent, io.wakeEvent};
            if (WaitForMultipleObjects(2, wake, FALSE, INFINITE) != WAIT_OBJECT_0) {
                io.retireWait();
                w.woken = true;
                return w;
            }
            // Completed (possibly with an error): collected before the
            // OVERLAPPED is used again.
            DWORD ignored = 0;
            if (!GetOverlappedResult(io.h, &ov, &ignored, TRUE)) w.failed = true;
            io.waitPending = false;
        }
    }
    DWORD errors = 0;
    COMSTAT stat;
    ZeroMemory(&stat, sizeof stat);
    if (ClearCommError(io.h, &errors, &stat) && stat.cbInQue > 0) {
        w.input = true;
        w.waiting = static_cast<int>(stat.cbInQue);
    }
    return w;
}

bool VComDevice::Pause(int ms) {
    return WaitForSingleObject(s_->wakeEvent, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void VComDevice::Close() {
    if (s_->h == INVALID_HANDLE_VALUE) return;
    s_->retireWait();
    CloseHandle(s_->h);
    s_->h = INVALID_HANDLE_VALUE;
}

// VComPort and TComEventThread on Win32 serial I/O (Windows builds).
//
// The device is opened overlapped; reads and writes are overlapped calls
// that wait for their own event, so the receive thread can read while a
// state-machine thread writes. The receive thread (THREAD_PRIORITY_TIME_
// CRITICAL) waits with WaitCommEvent and, after every wake-up, hands the
// engine the number of bytes ClearCommError reports waiting; the engine then
// reads exactly those bytes.
//
// The comm mask is EV_RXCHAR | EV_RXFLAG | EV_ERR, not EV_RXFLAG alone: the
// event character (ETX) wake-up is lost wherever the driver does not raise
// EV_RXFLAG (several USB-serial drivers ignore EvtChar, and so does wine), and
// a frame would then sit unread until the next one. With EV_RXCHAR the same
// bytes reach the engine in the same order, only sooner.
//
// A wait that ends with an error (drivers that abort pending waits, e.g.
// after a failed modem-line call) is simply repeated; bytes waiting are
// collected on every pass, so no wake-up path can strand input.
//
// Threads: Open, Close and ChangeBaud run on the thread that connects or
// disconnects; Write runs under the engine's protoMutex; Read and the wait
// run on the receive thread only.
#include <windows.h>

#include <string>

#include "kmtprotocol.h"
#include "vcomport.h"

namespace {

constexpr const char* kDefaultSettings = "38400,N,8,1";
constexpr DWORD kCommMask = EV_RXCHAR | EV_RXFLAG | EV_ERR;
constexpr char kEventChar = 0x03;  // ETX, the last byte of every frame
// Pause after a wait that failed or was aborted, so a device that aborts
// every wait cannot spin the time-critical thread.
constexpr DWORD kFailedWaitPauseMs = 10;

HANDLE asHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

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

// Ends a pending comm-event wait before its thread leaves: the driver
// writes the event mask and the status into the port's memory when the wait
// completes, so the wait must be over before that memory can go. CancelIo
// is the documented way; SetCommMask(0) the one that also reaches serial
// waits where CancelIo does not (wine). Both are repeated every 100 ms until
// the wait has completed.
void retireWait(HANDLE h, OVERLAPPED& ov) {
    CancelIo(h);
    DWORD ignored = 0;
    while (!GetOverlappedResult(h, &ov, &ignored, FALSE) && GetLastError() == ERROR_IO_INCOMPLETE) {
        if (WaitForSingleObject(ov.hEvent, 100) == WAIT_TIMEOUT) {
            CancelIo(h);
            SetCommMask(h, 0);
        }
    }
}

}  // namespace

struct VComPort::Impl {
    // One event per direction and one for the comm-event wait: the three
    // operations may be pending at the same time.
    HANDLE readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE waitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Set to end the receive thread; manual-reset, so it cannot be missed.
    HANDLE stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> deviceMissing{false};
    // The comm-event wait's OVERLAPPED and event mask live with the port,
    // not on the receive thread's stack: the driver writes both when the
    // wait completes.
    OVERLAPPED waitOv = {};
    DWORD waitMask = 0;

    ~Impl() {
        for (HANDLE e : {readEvent, writeEvent, waitEvent, stopEvent}) {
            if (e) CloseHandle(e);
        }
    }
};

// ---- TComEventThread ----

TComEventThread::TComEventThread(VComPort* Owner) : owner(Owner) {}

TComEventThread::~TComEventThread() { KillThread(false); }

bool TComEventThread::Run() {
    return worker.start([](void* self) { static_cast<TComEventThread*>(self)->Execute(); }, this,
                        os::Thread::Priority::TimeCritical);
}

void TComEventThread::KillThread(bool /*flags*/) {
    mRun = false;
    SetEvent(owner->impl_->stopEvent);
    worker.join();
}

void TComEventThread::Execute() {
    VComPort::Impl& io = *owner->impl_;
    HANDLE h = asHandle(owner->hComDevHandle.load());
    OVERLAPPED& ov = io.waitOv;
    while (mRun) {
        ZeroMemory(&ov, sizeof ov);
        ov.hEvent = io.waitEvent;
        ResetEvent(io.waitEvent);
        io.waitMask = 0;
        bool waitFailed = false;
        if (!WaitCommEvent(h, &io.waitMask, &ov)) {
            if (GetLastError() == ERROR_IO_PENDING) {
                HANDLE wake[2] = {io.waitEvent, io.stopEvent};
                DWORD which = WaitForMultipleObjects(2, wake, FALSE, INFINITE);
                if (which != WAIT_OBJECT_0) {
                    retireWait(h, ov);
                    break;
                }
                // Completed (possibly with an error): collect it before the
                // OVERLAPPED is used again.
                DWORD ignored = 0;
                if (!GetOverlappedResult(h, &ov, &ignored, TRUE)) waitFailed = true;
            } else {
                waitFailed = true;
            }
        }
        if (!mRun) break;
        DWORD errors = 0;
        COMSTAT stat;
        ZeroMemory(&stat, sizeof stat);
        if (ClearCommError(h, &errors, &stat) && stat.cbInQue > 0) {
            owner->owner->OnRxCh(static_cast<int>(stat.cbInQue));
        }
        // A wait that failed or was aborted without an event is not retried
        // at once: a driver that aborts every wait (after a failed
        // modem-line call) would otherwise keep this thread spinning.
        if (waitFailed && WaitForSingleObject(io.stopEvent, kFailedWaitPauseMs) == WAIT_OBJECT_0) {
            break;
        }
    }
}

// ---- VComPort ----

VComPort::VComPort(TKMTCustomProtocol* Owner) : owner(Owner), impl_(new Impl) {}

VComPort::~VComPort() { Close(); }

void VComPort::Open(const char* PortName, const os::LineSettings& settings,
                    const os::LineSettings* alternative) {
    if (hComDevHandle.load() != kNoDevice) Close();
    // The device namespace prefix lets names above COM9 work.
    const std::string path = std::string("\\\\.\\") + (PortName ? PortName : "");
    // Not inheritable: a child process of the lane program must not keep
    // the port busy after the reader is closed.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        impl_->deviceMissing = true;
        return;
    }
    impl_->deviceMissing = false;
    hComDevHandle = reinterpret_cast<intptr_t>(h);

    const std::string& text = alternative ? alternative->text : settings.text;
    if (!applySettings(h, text)) return;
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;  // reads return at once with what is waiting
    if (!SetCommTimeouts(h, &timeouts)) return;
    if (!SetCommMask(h, kCommMask)) return;

    ResetEvent(impl_->stopEvent);
    TComEvtThread = new TComEventThread(this);
    if (!TComEvtThread->Run()) {
        delete TComEvtThread;
        TComEvtThread = nullptr;
        return;
    }
    connected = true;
}

void VComPort::Close() {
    connected = false;
    if (TComEvtThread) {
        TComEvtThread->KillThread(false);
        delete TComEvtThread;
        TComEvtThread = nullptr;
    }
    intptr_t value = hComDevHandle.exchange(kNoDevice);
    if (value != kNoDevice) CloseHandle(asHandle(value));
}

int VComPort::ChangeBaud(const os::LineSettings& settings) {
    HANDLE h = asHandle(hComDevHandle.load());
    if (h == INVALID_HANDLE_VALUE) return -1;
    return applySettings(h, settings.text) ? 0 : -1;
}

int VComPort::Read(BYTE* buf, int count) {
    HANDLE h = asHandle(hComDevHandle.load());
    if (h == INVALID_HANDLE_VALUE || count <= 0) return -1;
    // Never more than is waiting: the read then completes at once even where
    // a driver lets a read with nothing waiting pend despite the
    // read-returns-at-once time-outs (wine does), which would stall the
    // receive thread and its shutdown.
    DWORD errors = 0;
    COMSTAT stat;
    ZeroMemory(&stat, sizeof stat);
    if (!ClearCommError(h, &errors, &stat)) return -1;
    if (stat.cbInQue == 0) return 0;
    if (stat.cbInQue < static_cast<DWORD>(count)) count = static_cast<int>(stat.cbInQue);
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    ov.hEvent = impl_->readEvent;
    DWORD done = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(count), &done, &ov) &&
        !finishOverlapped(h, &ov, &done)) {
        return -1;
    }
    return static_cast<int>(done);
}

int VComPort::Write(const BYTE* buf, int count) {
    HANDLE h = asHandle(hComDevHandle.load());
    if (h == INVALID_HANDLE_VALUE || count <= 0) return count;
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    ov.hEvent = impl_->writeEvent;
    DWORD done = 0;
    if (!WriteFile(h, buf, static_cast<DWORD>(count), &done, &ov)) {
        finishOverlapped(h, &ov, &done);
    }
    return count;
}

bool VComPort::DeviceMissing() const { return impl_->deviceMissing.load(); }

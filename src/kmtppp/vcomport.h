// VComPort: the serial line under one engine, and TComEventThread, its
// receive thread, which waits for input and hands it to the engine
// (TKMTCustomProtocol::OnRxCh). The line is raw: eight data bits, no
// parity, no flow control, no character translation.
//
// Platform code implements every member in vcomport_posix.cpp (termios and
// poll) or vcomport_win32.cpp (Win32 serial I/O) against this one header;
// platform state that does not fit the common fields lives in Impl.
//
// Threads: Open, Close and ChangeBaud run on the thread that connects,
// disconnects or drives the state machine; Write only under the engine's
// protoMutex; Read only on the receive thread. ioLock is taken inside
// protoMutex and never held together with the trace locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "../incl/ctypes.h"
#include "../platform/os.h"

class TKMTCustomProtocol;
class VComPort;

class TComEventThread {
public:
    explicit TComEventThread(VComPort* Owner);
    ~TComEventThread();  // KillThread(false)
    TComEventThread(const TComEventThread&) = delete;
    TComEventThread& operator=(const TComEventThread&) = delete;

    bool Run();  // starts the thread; false when the system refused
    // Clears mRun and waits for the thread (flags: force-exit mode, ignored
    // by POSIX builds).
    void KillThread(bool flags);
    // The receive loop (platform code).
    void Execute();

    VComPort* owner;
    std::atomic<bool> mRun{true};

private:
    os::Thread worker;
};

class VComPort {
public:
    // The descriptor (POSIX) or handle (Win32) value of a port not open.
    static constexpr intptr_t kNoDevice = -1;

    explicit VComPort(TKMTCustomProtocol* Owner);
    ~VComPort();  // Close()
    VComPort(const VComPort&) = delete;
    VComPort& operator=(const VComPort&) = delete;

    // Opens the named device (relative to the platform's device prefix),
    // configures it and starts the receive thread; success shows in
    // Connected(). `settings` are the engine's own line settings;
    // `alternative` is the first entry of the engine's automatic line
    // settings, or null when it has none (POSIX builds open with `settings`,
    // Windows builds with the alternative's text when there is one). Does
    // nothing while the port is open: callers Close() it first, outside the
    // engine's protoMutex (closing joins the receive thread, which may be
    // waiting for that lock).
    void Open(const char* PortName, const os::LineSettings& settings,
              const os::LineSettings* alternative);
    // Stops and joins the receive thread, then closes the device.
    void Close();
    // Applies other line settings at once: 0, or -1 on failure (also when
    // the port is not open).
    int ChangeBaud(const os::LineSettings& settings);
    // One read of up to count bytes without waiting: bytes read, or 0 / -1
    // when nothing is waiting or on error.
    int Read(BYTE* buf, int count);
    // One write of the whole buffer; returns count whatever the system did.
    int Write(const BYTE* buf, int count);
    bool Connected() const { return connected.load(); }
    // True when the last Open could not obtain the device itself and the
    // platform reports that apart from a silent reader (Windows builds: the
    // handle is invalid). POSIX builds report false: there the connect wait
    // simply ends by time-out.
    bool DeviceMissing() const;

    // Receive thread only (POSIX builds): closes a device that hung up, and
    // opens it again by its name; the new descriptor, or -1 while the name
    // cannot be opened. Writes meanwhile go nowhere.
    void DropDevice();
    int ReopenDevice();

    TKMTCustomProtocol* owner;

    struct Impl;  // the platform's extra port state, defined by the platform file

private:
    friend class TComEventThread;

    std::atomic<bool> connected{false};
    std::atomic<intptr_t> hComDevHandle{kNoDevice};
    TComEventThread* TComEvtThread = nullptr;
    // Keeps Write and ChangeBaud (state-machine threads) from meeting Close:
    // a descriptor is never used while it is being closed or after its
    // number was handed out again.
    os::Mutex ioLock;
    std::unique_ptr<Impl> impl_;
};

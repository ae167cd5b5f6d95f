// VComPort: the serial line under one engine, and TComEventThread, its
// receive thread, which waits for input and hands it to the engine
// (TKMTCustomProtocol::OnRxCh). The line is raw: eight data bits, no
// parity, no flow control, no character translation.
//
// What a port does is the same on every platform and is written once, in
// vcomport.cpp:
//   - Open: the device is opened under the platform's device prefix,
//     exclusively (a device another program or another reader handle holds
//     is refused as occupied) and never inherited by child processes, and
//     configured raw at the line settings; the driver is asked for
//     low-latency mode unless the settings say otherwise (a driver that
//     cannot is left as it is); what the device received before holds
//     nothing for this link (a previous program's answers, bytes at the old
//     line settings) and is discarded; the receive thread starts. An open that
//     fails is reported at once (OpenFault) with one trace line naming the
//     device and the system's reason.
//   - The receive thread sleeps until input arrives, the device hangs up or
//     the port wakes it; it hands every received byte to the engine, in
//     order. A wait that ends with nothing to read is followed by a short
//     pause, so no driver can make the thread spin.
//   - Hang-up (an unplugged USB adapter, a network connection that
//     dropped): the device is closed and its name opened again once per
//     period; when it is back (taken exclusively again) the engine restarts
//     its handshake on the same link. Meanwhile the link counts as lost (the
//     engine is told at the hang-up), so calls fail at once, and writes go
//     nowhere. A
//     pseudo-terminal named by its number is not reopened: its number soon
//     belongs to another program's terminal.
//   - Write puts a whole frame on the line within a deadline computed from
//     its length and the line speed, plus a margin. A write the device does
//     not finish by then is cancelled; a failed or cancelled write is a line
//     fault: the frame counts as lost (the link resends it), the receive
//     thread checks that the device is still there (a gone one is handled
//     as a hang-up), and the trace says so once per run of failed writes.
//     So no write can hold the engine, and through it the process-wide
//     timer, for longer than its frame's time on the line.
//   - Close wakes the receive thread, waits for it (with a deadline: a
//     thread stuck in the driver is left running, the library pinned, and
//     the trace says so), gives the driver its own latency setting back,
//     releases the device and closes it.
//   - A change of line speed discards what the device has received and
//     counts one more speed epoch. The receive thread notes the epoch
//     before every read, and the engine drops a frame read before a change
//     that takes effect before the frame reaches the state machine: it was
//     received at a speed the line no longer runs at, and the reader is
//     not at the new one.
//   - Write, ChangeBaud and every close of the device hold the port's
//     ioLock, and writers touch the device only while it is open and
//     configured, so no write lands on a device being closed, reopened or
//     on a handle number the system handed out again. (An open itself runs
//     without the lock: a network port's connect must not hold up writers
//     and, through them, the engine.)
// The port's name chooses the kind of device (VComDevice, vcomport_io.h):
// the platform's serial line (vcomport_posix.cpp, vcomport_win32.cpp) or a
// network port on a serial device server, "socket://host:port" or
// "rfc2217://host:port" (vcomport_net.cpp). What a kind does to open,
// configure, read, write and wait is its own; this policy is every kind's.
//
// Threads: Open, Close and ChangeBaud run on the thread that connects,
// disconnects or drives the state machine; Write only under the engine's
// protoMutex; Read and the hang-up handling only on the receive thread.
// ioLock is taken inside protoMutex and never held together with the trace
// locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "../incl/ctypes.h"
#include "../platform/os.h"

class TKMTCustomProtocol;
class VComDevice;
class VComPort;

// Why the last open of a port failed.
enum class PortFault {
    None,
    Occupied,     // another program, or another handle of this one, holds the device
    Missing,      // the device cannot be opened (no such device, no permission)
    Unusable,     // opened, but it is no serial line or refused the line settings
    Unreachable,  // a network port's server refused, cannot be reached or named
};

class TComEventThread {
public:
    explicit TComEventThread(VComPort* Owner);
    ~TComEventThread();  // KillThread(false)
    TComEventThread(const TComEventThread&) = delete;
    TComEventThread& operator=(const TComEventThread&) = delete;

    bool Run();  // starts the thread; false when the system refused
    // Clears mRun, wakes the thread and stops it (os::Thread::stop); true
    // when it ended. A thread that did not end in time is left running and
    // this object must then never be deleted (flags: force-exit mode, not
    // needed by any platform: the wait is the same).
    bool KillThread(bool flags);
    // The receive loop (the port's, see VComPort::ReceiveLoop).
    void Execute();

    VComPort* owner;
    std::atomic<bool> mRun{true};

private:
    os::Thread worker;
};

class VComPort {
public:
    explicit VComPort(TKMTCustomProtocol* Owner);
    ~VComPort();  // Close()
    VComPort(const VComPort&) = delete;
    VComPort& operator=(const VComPort&) = delete;

    // Opens the named device (relative to the platform's device prefix),
    // configures it and starts the receive thread; success shows in
    // Connected(). `settings` are the engine's own line settings;
    // `alternative` is the first entry of the engine's automatic line
    // settings, or null when it has none (the platforms differ in which of
    // the two they open with: build_traits.h). Does nothing while the port
    // is open: callers Close() it first, outside the engine's protoMutex
    // (closing joins the receive thread, which may be waiting for that
    // lock).
    void Open(const char* PortName, const os::LineSettings& settings,
              const os::LineSettings* alternative);
    // Stops and joins the receive thread, then closes the device.
    void Close();
    // Applies other line settings at once: 0, or -1 on failure (also when
    // the port is not open). A device reopened after a hang-up gets them too.
    int ChangeBaud(const os::LineSettings& settings);
    // Speed changes that took effect since the port was made: read before
    // a read, it tells whether the bytes read came before a later change.
    unsigned SpeedEpoch() const { return speedEpoch_.load(); }
    // One read of up to count bytes without waiting (receive thread): bytes
    // read, or 0 / -1 when nothing is waiting or on error.
    int Read(BYTE* buf, int count);
    // One write of the whole buffer; returns count whatever the device did
    // (the link's retransmission makes good a frame that did not go out).
    int Write(const BYTE* buf, int count);
    bool Connected() const { return connected.load(); }
    // The device's path and the line speed in baud it runs at (for trace
    // lines; the thread that opens or changes the speed).
    const std::string& Path() const { return path_; }
    int Baud() const;
    // Why the last Open failed; PortFault::None after one that succeeded.
    PortFault OpenFault() const { return lastFault.load(); }

    TKMTCustomProtocol* owner;

private:
    friend class TComEventThread;

    // The receive thread's work, from start to stop.
    void ReceiveLoop(const std::atomic<bool>& run);
    // Receive thread: a device that hung up is closed; its name is opened
    // again later (true when it is back).
    void DropDevice();
    bool ReopenDevice();
    void StopReceiveThread();

    // The device is open and configured, or fails: one trace line.
    PortFault OpenDevice();
    // Opens and configures the device under ioLock (closed again when it
    // refuses the line settings); the callers trace.
    PortFault OpenAndConfigure(std::string& reason);
    void Trace(const char* what, const std::string& reason = std::string());

    std::atomic<bool> connected{false};
    std::atomic<PortFault> lastFault{PortFault::None};
    TComEventThread* TComEvtThread = nullptr;
    // Keeps Write and ChangeBaud (state-machine threads) from meeting Close
    // and the receive thread's close and reopen after a hang-up.
    os::Mutex ioLock;
    // The device, of the kind its name names (replaced only while the port
    // is closed), and whether it is open and configured: writers touch it
    // only then (both under ioLock).
    std::unique_ptr<VComDevice> device_;
    bool deviceReady_ = false;
    // What a device that hung up is opened again with: the port's name, its
    // path, and the line settings in use (kept current by ChangeBaud).
    std::string name_;
    std::string path_;
    os::LineSettings line_;
    bool lowLatency_ = true;  // from the engine's own settings, not the alternatives'
    bool reopenable_ = false;
    // The device this port holds in the process's set of held devices
    // (empty: none); taken by Open, given back by Close.
    std::string heldKey_;
    // Speed changes that took effect (SpeedEpoch): counted under ioLock,
    // after the discard.
    std::atomic<unsigned> speedEpoch_{0};
    int bytesThisWake_ = 0;  // receive thread: bytes read since its last wake-up
    // A write failed or timed out: set by the writer, taken by the receive
    // thread, which checks the device; writeFault_ keeps the trace to one
    // line per run of failed writes.
    std::atomic<bool> lineCheck_{false};
    std::atomic<bool> writeFault_{false};
};

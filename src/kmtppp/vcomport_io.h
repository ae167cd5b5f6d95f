// VComDevice: one device under a port, as its kind opens, configures,
// reads, writes and waits on it. These are the primitives under the port's
// policy (vcomport.cpp); a primitive decides nothing: when to open, close,
// reopen, pause or give up is the policy's.
//
// The kinds, chosen from the port's name (vcomport_kinds.cpp holds the one
// table):
//   - the platform's serial line: vcomport_posix.cpp (termios, poll and an
//     event descriptor) or vcomport_win32.cpp (Win32 serial I/O,
//     overlapped);
//   - the network port: a serial device server over raw TCP ("socket://")
//     or RFC 2217 ("rfc2217://"), vcomport_net.cpp over the platform's
//     sockets (netsock.h).
//
// Threads: the policy calls Open, Configure, SetSpeed, DiscardInput, Write
// and Close with its ioLock held, or, reopening a device that hung up, on
// the receive thread while no other thread may touch the device; WaitForInput, Pause and
// ReadWaiting on the receive thread, which Close waits for first; Wake from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "../incl/ctypes.h"
#include "../platform/os.h"
#include "vcomport.h"

class VComDevice {
public:
    // How the receive thread's wait ended.
    struct Wait {
        bool woken = false;   // Wake() was called
        bool input = false;   // bytes may be waiting
        bool failed = false;  // the wait ended with an error of the driver
        bool hungUp = false;  // the device is gone (hung up, unplugged)
        int waiting = 1;      // bytes waiting, where the platform knows
    };

    // The device of the kind a port name names (vcomport_kinds.cpp).
    static std::unique_ptr<VComDevice> ForPort(const char* PortName);
    // The line speed of these settings in bits per second (0 when the
    // settings name none), as the platform writes line settings.
    static int BitsPerSecond(const os::LineSettings& settings);

    enum class WriteResult { Written, Failed, TimedOut };

    VComDevice() = default;
    virtual ~VComDevice() = default;
    VComDevice(const VComDevice&) = delete;
    VComDevice& operator=(const VComDevice&) = delete;

    // The path the device opens under for a port name, as traces name it.
    virtual std::string PathOf(const char* PortName) const = 0;
    // Whether a device that hung up may be opened again under its path.
    virtual bool Reopenable(const std::string& path) const = 0;

    // The wake-up that ends the receive thread's waits (and an open that
    // waits for a network server): made before the device is opened, closed
    // after the thread ended.
    virtual bool OpenWakeup() = 0;
    virtual void CloseWakeup() = 0;
    // Ends the current (or the next) wait of the receive thread.
    virtual void Wake() = 0;

    // Opens the device for reading and writing, exclusively (no other
    // program nor another open of this process may hold it, and none can
    // take it while it is open here) and not inherited by child processes.
    // PortFault::None when it is open; otherwise `reason` gets the system's
    // words for the failure.
    virtual PortFault Open(const std::string& path, std::string& reason) = 0;
    // The raw line at these settings; false (and the reason) when the
    // device refused.
    virtual bool Configure(const os::LineSettings& settings, std::string& reason) = 0;
    // What the trace should say about a device just opened and configured
    // (the speed a server accepted, say); empty: nothing.
    virtual std::string OpenNote() const { return std::string(); }
    // Asks the driver to hand on received bytes at once (no latency timer);
    // true when it did. Close gives the driver its own setting back.
    virtual bool RequestLowLatency() = 0;
    // Other line settings at once; false when the device refused.
    virtual bool SetSpeed(const os::LineSettings& settings) = 0;
    // Drops what the device has received and not yet handed on, so that
    // the next read returns only bytes that arrive from now on.
    virtual void DiscardInput() = 0;
    // Why a speed change this device took has no effect on the line; null
    // when it has.
    virtual const char* SpeedChangeNote() const { return nullptr; }
    virtual bool IsOpen() const = 0;
    // Up to count bytes of what is waiting, without waiting: bytes read, 0
    // or -1.
    virtual int ReadWaiting(BYTE* buf, int count) = 0;
    // Writes the whole buffer by the monotonic deadline; a write still
    // under way then is cancelled (TimedOut).
    virtual WriteResult Write(const BYTE* buf, int count, int64_t deadlineMs) = 0;
    // Whether the device is still there (it answers a status request).
    virtual bool Present() = 0;
    // Sleeps until input, a hang-up, an error of the driver or Wake().
    virtual Wait WaitForInput() = 0;
    // Sleeps ms on the wake-up alone; true when woken.
    virtual bool Pause(int ms) = 0;
    // Discards what is pending, gives back the driver's latency setting and
    // the exclusive hold, and closes the device.
    virtual void Close() = 0;
};

// The kinds' makers (vcomport_kinds.cpp picks one per port name).
std::unique_ptr<VComDevice> MakeSerialDevice();                   // the platform's serial line
std::unique_ptr<VComDevice> MakeNetDevice(const char* PortName);  // vcomport_net.cpp

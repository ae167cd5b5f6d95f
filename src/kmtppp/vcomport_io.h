// VComDevice: one serial device as a platform opens, configures, reads,
// writes and waits on it. These are the primitives under the port's policy
// (vcomport.cpp); vcomport_posix.cpp (termios, poll and an event
// descriptor) and vcomport_win32.cpp (Win32 serial I/O, overlapped)
// implement them. A primitive decides nothing: when to open, close, reopen,
// pause or give up is the policy's.
//
// Threads: the policy calls Open, Configure, SetSpeed, Write and Close with
// its ioLock held; WaitForInput, Pause and ReadWaiting on the receive
// thread, which Close waits for first; Wake from any thread.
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

    // The device path of a port name: the name under the platform's prefix.
    static std::string PathOf(const char* PortName);
    // Whether a device that hung up may be opened again under its path.
    static bool Reopenable(const std::string& path);
    // The line speed of these settings in bits per second (0 when the
    // settings name none).
    static int BitsPerSecond(const os::LineSettings& settings);

    enum class WriteResult { Written, Failed, TimedOut };

    VComDevice();
    ~VComDevice();
    VComDevice(const VComDevice&) = delete;
    VComDevice& operator=(const VComDevice&) = delete;

    // The wake-up that ends the receive thread's waits: made before the
    // thread starts, closed after it ended.
    bool OpenWakeup();
    void CloseWakeup();
    // Ends the current (or the next) wait of the receive thread.
    void Wake();

    // Opens the device for reading and writing, exclusively (no other
    // program nor another open of this process may hold it, and none can
    // take it while it is open here) and not inherited by child processes.
    // PortFault::None when it is open; otherwise `reason` gets the system's
    // words for the failure.
    PortFault Open(const std::string& path, std::string& reason);
    // The raw line at these settings; false (and the reason) when the
    // device refused.
    bool Configure(const os::LineSettings& settings, std::string& reason);
    // Asks the driver to hand on received bytes at once (no latency timer);
    // true when it did. Close gives the driver its own setting back.
    bool RequestLowLatency();
    // Other line settings at once; false when the device refused.
    bool SetSpeed(const os::LineSettings& settings);
    bool IsOpen() const;
    // Up to count bytes of what is waiting, without waiting: bytes read, 0
    // or -1.
    int ReadWaiting(BYTE* buf, int count);
    // Writes the whole buffer by the monotonic deadline; a write still
    // under way then is cancelled (TimedOut).
    WriteResult Write(const BYTE* buf, int count, int64_t deadlineMs);
    // Whether the device is still there (it answers a status request).
    bool Present();
    // Sleeps until input, a hang-up, an error of the driver or Wake().
    Wait WaitForInput();
    // Sleeps ms on the wake-up alone; true when woken.
    bool Pause(int ms);
    // Discards what is pending, gives back the driver's latency setting and
    // the exclusive hold, and closes the device.
    void Close();

    struct State;  // the platform's handles and buffers

private:
    std::unique_ptr<State> s_;
};

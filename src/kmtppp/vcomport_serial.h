// SerialDevice: the platform's serial line, the kind of VComDevice that
// every port name but a network port's URL names. Declared once; each
// platform defines it and its State (vcomport_posix.cpp: termios, poll and
// an event descriptor; vcomport_win32.cpp: Win32 serial I/O, overlapped).
//
// Threads: as every VComDevice's (vcomport_io.h).
#pragma once

#include <memory>
#include <string>

#include "vcomport_io.h"

class SerialDevice final : public VComDevice {
public:
    SerialDevice();
    ~SerialDevice() override;
    std::string PathOf(const char* PortName) const override;
    bool Reopenable(const std::string& path) const override;
    bool OpenWakeup() override;
    void CloseWakeup() override;
    void Wake() override;
    PortFault Open(const std::string& path, std::string& reason) override;
    bool Configure(const os::LineSettings& settings, std::string& reason) override;
    bool RequestLowLatency() override;
    bool SetSpeed(const os::LineSettings& settings) override;
    void DiscardInput() override;
    bool IsOpen() const override;
    int ReadWaiting(BYTE* buf, int count) override;
    WriteResult Write(const BYTE* buf, int count, int64_t deadlineMs) override;
    bool Present() override;
    Wait WaitForInput() override;
    bool Pause(int ms) override;
    void Close() override;

    struct State;  // the platform's handles and buffers

private:
    std::unique_ptr<State> s_;
};

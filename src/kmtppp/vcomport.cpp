// The serial port's policy, the same on every platform (see vcomport.h):
// opening and closing, the receive thread's loop, hang-up and reopening by
// name, the port lock, and one reader handle per device within the process. The platform files
// (VComDevice) only say how a device is opened, configured, read, written and waited on.
//
// Runs on the thread that connects or disconnects (Open, Close), on the
// threads driving the state machine (Write, ChangeBaud) and on the receive
// thread (ReceiveLoop, Read, the hang-up handling).
#include "vcomport.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "build_traits.h"
#include "kmtprotocol.h"
#include "vcomport_io.h"

namespace {

// A device that hung up is tried again under its name once per period.
constexpr int kReopenPeriodMs = 50;
// A wait that ended with nothing to read (a hung-up line that cannot be
// reopened, a driver that ends every wait with an error) is followed by
// this pause on the wake-up alone, so the receive thread never spins.
constexpr int kQuietPauseMs = 10;
// A write may take its bytes' time on the line (at most 12 bits a byte:
// start, 8 data, parity and 2 stop bits) plus this margin for the driver
// and the adapter; settings without a speed count as the slowest line.
constexpr int kBitsPerByte = 12;
constexpr int kWriteMarginMs = 250;
constexpr int kSlowestLine = 1200;

int WriteTimeMs(int count, int bitsPerSecond) {
    const int64_t bps = bitsPerSecond > 0 ? bitsPerSecond : kSlowestLine;
    const int64_t wire = (static_cast<int64_t>(count) * kBitsPerByte * 1000 + bps - 1) / bps;
    return static_cast<int>(wire) + kWriteMarginMs;
}

void ReceiveThreadMain(void* arg) { static_cast<TComEventThread*>(arg)->Execute(); }

// The devices the ports of this process hold, by path, from Open to Close
// (a hung-up device stays held while its port waits for it). A second
// handle on a device is refused here, before the device is touched: not
// every system refuses a second open inside one process (wine does not),
// and a handle that got one anyway would steal the first one's answers.
// Whether the set below exists: a port closed after the library's statics
// were destroyed (a process that exits with a reader still open) finds it
// gone and leaves it alone.
std::atomic<bool> gHeldPortsAlive{false};

struct THeldPorts {
    THeldPorts() { gHeldPortsAlive = true; }
    ~THeldPorts() { gHeldPortsAlive = false; }
    os::Mutex lock;
    std::set<std::string> paths;
};

// Made when the library is loaded and freed with its statics, so a load
// leaves nothing behind.
THeldPorts gHeldPorts;

std::string HeldKey(const std::string& path) {
    std::string key = path;
    if (kPortNamesIgnoreCase) {
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    return key;
}

// True when the device was free and is now held by the caller.
bool HoldDevice(const std::string& key) {
    if (!gHeldPortsAlive.load()) return true;
    os::Lock hold(gHeldPorts.lock);
    return gHeldPorts.paths.insert(key).second;
}

void ReleaseDevice(const std::string& key) {
    if (!gHeldPortsAlive.load()) return;
    os::Lock hold(gHeldPorts.lock);
    gHeldPorts.paths.erase(key);
}

}  // namespace

// ---------------------------------------------------------------- thread

TComEventThread::TComEventThread(VComPort* Owner) : owner(Owner) {}

TComEventThread::~TComEventThread() { KillThread(false); }

bool TComEventThread::Run() {
    return worker.start(ReceiveThreadMain, this, os::Thread::Priority::TimeCritical);
}

bool TComEventThread::KillThread(bool /*flags*/) {
    mRun = false;
    owner->device_->Wake();
    return worker.stop(os::monotonicMs() + os::Thread::kStopWaitMs);
}

void TComEventThread::Execute() { owner->ReceiveLoop(mRun); }

// ---------------------------------------------------------------- port

VComPort::VComPort(TKMTCustomProtocol* Owner)
    : owner(Owner), device_(VComDevice::ForPort(nullptr)) {}

VComPort::~VComPort() { Close(); }

void VComPort::Open(const char* PortName, const os::LineSettings& settings,
                    const os::LineSettings* alternative) {
    if (connected.load() || device_->IsOpen()) return;  // already open

    // The kind of device the name names (a serial line, a network port).
    {
        os::Lock hold(ioLock);
        name_ = PortName != nullptr ? PortName : "";
        device_ = VComDevice::ForPort(name_.c_str());
        path_ = device_->PathOf(name_.c_str());
        line_ = (alternative != nullptr && kPortOpensAtFirstAlternative) ? *alternative : settings;
    }
    lowLatency_ = settings.lowLatency;
    const std::string key = HeldKey(path_);
    if (!HoldDevice(key)) {
        lastFault = PortFault::Occupied;
        Trace("is occupied (held by another program or reader handle)",
              "another reader handle of this process holds it");
        return;
    }
    heldKey_ = key;
    // The wake-up comes first: a network port's open waits on it.
    if (!device_->OpenWakeup()) {
        lastFault = PortFault::Missing;
        Trace("cannot be opened", "no wake-up event");
        ReleaseDevice(heldKey_);
        heldKey_.clear();
        return;
    }
    lastFault = OpenDevice();
    if (lastFault.load() != PortFault::None) {
        device_->CloseWakeup();
        ReleaseDevice(heldKey_);
        heldKey_.clear();
        return;
    }
    reopenable_ = device_->Reopenable(path_);
    const std::string note = device_->OpenNote();
    if (!note.empty()) Trace(note.c_str());

    TComEvtThread = new TComEventThread(this);
    if (!TComEvtThread->Run()) {
        delete TComEvtThread;
        TComEvtThread = nullptr;
        Close();
        return;
    }
    connected = true;
}

PortFault VComPort::OpenAndConfigure(std::string& reason) {
    // The device is opened without ioLock (a network port may take a
    // connect and a negotiation): until it is ready no writer touches it,
    // and only this thread does (the connecting one, or the receive thread
    // reopening it).
    os::LineSettings line;
    {
        os::Lock hold(ioLock);
        deviceReady_ = false;
        line = line_;
    }
    const PortFault fault = device_->Open(path_, reason);
    if (fault != PortFault::None) return fault;
    if (!device_->Configure(line, reason)) {
        device_->Close();
        return PortFault::Unusable;
    }
    // A driver without the mode (a pty, most on-board ports) is left as it
    // is.
    if (lowLatency_) device_->RequestLowLatency();
    // Only bytes that arrive from now on, at these settings, are the
    // reader's answers to this link.
    device_->DiscardInput();
    os::Lock hold(ioLock);
    deviceReady_ = true;
    return PortFault::None;
}

PortFault VComPort::OpenDevice() {
    std::string reason;
    const PortFault fault = OpenAndConfigure(reason);
    if (fault == PortFault::Occupied) {
        Trace("is occupied (held by another program or reader handle)", reason);
    } else if (fault != PortFault::None) {
        Trace("cannot be opened", reason);
    }
    return fault;
}

void VComPort::Trace(const char* what, const std::string& reason) {
    if (owner == nullptr) return;
    if (reason.empty()) {
        owner->LogComm.TraceEvent("Serial port %s %s", path_.c_str(), what);
    } else {
        owner->LogComm.TraceEvent("Serial port %s %s: %s", path_.c_str(), what, reason.c_str());
    }
}

void VComPort::StopReceiveThread() {
    if (TComEvtThread == nullptr) return;
    if (TComEvtThread->KillThread(false)) {
        delete TComEvtThread;
    } else {
        // Stuck in the driver, most likely. It is left to run to its end:
        // its thread object (run flag) and the device state it may be in a
        // call on stay for it for good; closing the device ends any wait it
        // is in, and then its loop ends.
        Trace(("receive thread did not stop within " + std::to_string(os::Thread::kStopWaitMs) +
               " ms: it is left running and the library stays loaded")
                  .c_str());
        os::Lock hold(ioLock);
        deviceReady_ = false;
        VComDevice* left = device_.release();
        left->Close();
        left->CloseWakeup();
        device_ = VComDevice::ForPort(name_.c_str());
    }
    TComEvtThread = nullptr;
}

void VComPort::Close() {
    connected = false;
    // The thread goes first, so it never waits on or reads a closed device.
    StopReceiveThread();
    device_->CloseWakeup();
    {
        os::Lock hold(ioLock);
        deviceReady_ = false;
        if (device_->IsOpen()) device_->Close();
    }
    if (!heldKey_.empty()) {
        ReleaseDevice(heldKey_);
        heldKey_.clear();
    }
}

int VComPort::Baud() const { return VComDevice::BitsPerSecond(line_); }

int VComPort::ChangeBaud(const os::LineSettings& settings) {
    const char* note = nullptr;
    {
        os::Lock hold(ioLock);
        if (!deviceReady_ || !device_->SetSpeed(settings)) return -1;
        // Bytes waiting now came at the old speed; the epoch moves only
        // after they are gone, so a read that notes the new epoch never
        // returns them.
        device_->DiscardInput();
        ++speedEpoch_;
        line_ = settings;
        note = device_->SpeedChangeNote();
    }
    if (note != nullptr) Trace(note);
    return 0;
}

int VComPort::Read(BYTE* buf, int count) {
    // The receive thread is the only reader, and the only thread that
    // closes or reopens the device while the port is open: no lock.
    if (!device_->IsOpen()) return -1;
    const int n = device_->ReadWaiting(buf, count);
    if (n > 0) bytesThisWake_ += n;
    return n;
}

int VComPort::Write(const BYTE* buf, int count) {
    VComDevice::WriteResult result = VComDevice::WriteResult::Written;
    int limitMs = 0;
    {
        os::Lock hold(ioLock);
        if (!deviceReady_ || count <= 0) return count;
        limitMs = WriteTimeMs(count, VComDevice::BitsPerSecond(line_));
        result = device_->Write(buf, count, os::monotonicMs() + limitMs);
    }
    // A frame that did not go out whole is a line fault: the link's
    // retransmission makes good the frame, the receive thread checks the
    // device is still there. One line when writes stop going through, one
    // when they go through again.
    if (result == VComDevice::WriteResult::Written) {
        if (writeFault_.exchange(false)) Trace("takes writes again");
        return count;
    }
    if (!writeFault_.exchange(true)) {
        if (result == VComDevice::WriteResult::TimedOut) {
            Trace(("did not take a write within " + std::to_string(limitMs) + " ms").c_str());
        } else {
            Trace("refused a write");
        }
    }
    lineCheck_ = true;
    device_->Wake();
    return count;
}

void VComPort::DropDevice() {
    {
        os::Lock hold(ioLock);
        if (!device_->IsOpen()) return;
        deviceReady_ = false;
        device_->Close();
    }
    Trace("hung up");
    // No reader can answer until the device is back: the link is lost now,
    // and calls end at once instead of each waiting out its time-out.
    if (owner != nullptr) owner->OnLineLost();
}

bool VComPort::ReopenDevice() {
    // Nothing is traced while the device stays away (that would be a line
    // every period); its return is.
    std::string reason;
    if (OpenAndConfigure(reason) != PortFault::None) return false;
    Trace("reopened");
    owner->OnLineReopened();
    return true;
}

void VComPort::ReceiveLoop(const std::atomic<bool>& run) {
    while (run.load()) {
        if (!device_->IsOpen()) {
            // Hung up: try the name again once per period.
            if (!device_->Pause(kReopenPeriodMs) && run.load()) ReopenDevice();
            continue;
        }
        const VComDevice::Wait w = device_->WaitForInput();
        if (!run.load()) break;
        if (w.woken) {
            // A write that failed: is the device still there?
            if (lineCheck_.exchange(false) && reopenable_ && !device_->Present()) DropDevice();
            continue;
        }
        bytesThisWake_ = 0;
        if (w.input) owner->OnRxCh(w.waiting);
        if (bytesThisWake_ > 0) continue;
        // Nothing to read although the wait ended.
        if (w.hungUp && reopenable_) {
            DropDevice();
            continue;
        }
        if (w.input || w.failed || w.hungUp) device_->Pause(kQuietPauseMs);
    }
}

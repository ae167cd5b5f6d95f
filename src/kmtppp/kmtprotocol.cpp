// The protocol engine TKMTCustomProtocol, its facade TKMTProtocol and the
// glue functions between the engine and the state machine (see
// kmtprotocol.h). The engine's delivery thread lives here.
#include "kmtprotocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../Common.h"
#include "comtranf.h"
#include "embtimer.h"
#include "kmtlink.h"
#include "timer.h"
#include "vcomport.h"

namespace {

constexpr int kDrainChunk = 1024;     // bytes read per pass of OnRxCh
constexpr int kDrainPasses = 16;      // full reads at most per wake-up
constexpr int kDeliveryBuffer = 512;  // room for the largest packet (254)
constexpr char kDefaultPortName[] = "ttys0";

}  // namespace

// ================================================================ engine

TKMTCustomProtocol::TKMTCustomProtocol(TKMTProtocol* Owner) : owner(Owner) {
    PortName = kDefaultPortName;
    AttachDLLTimer();
    RegisterTimer(this);
    ComPort = new VComPort(this);
}

TKMTCustomProtocol::~TKMTCustomProtocol() {
    if (ComPort->Connected()) ShutdownCom();
    UnRegisterTimer(this);  // from here on no tick reaches this engine
    DetachDLLTimer(owner != nullptr && owner->FForceExit.load());
    delete ComPort;  // closes a device a failed open may have left
    ComPort = nullptr;
    mRun = false;
    if (workerStarted) SEM_RecvPacket.post();
    CommsSettings.clear();
    // The delivery thread only waits for its semaphore, just posted, or for
    // the link client's exchange lock: it ends in time unless something is
    // badly wrong, and is then left running with the library pinned.
    worker.stop(os::monotonicMs() + os::Thread::kStopWaitMs);
    if (SEM_inited) MarkProtocolStopped(this);
}

void TKMTCustomProtocol::SetConnect(bool request) {
    if (!request) {
        ShutdownCom();
        LogComm.Close();
        connected = false;
        return;
    }
    if (owner != nullptr && owner->FLogOn.load()) {
        std::string file;
        std::vector<std::string> pre;
        {
            os::Lock hold(owner->settingsLock);
            file = owner->FLogfile;
            pre.swap(owner->premessages);
        }
        LogComm.Open(file.c_str(), owner->FLogLevel.load());
        for (const std::string& line : pre) LogComm.TraceEvent("%s", line.c_str());
        if (!pre.empty()) LogComm.Flush();
    }
    // A connect that never came up left the port open; start again cleanly.
    if (ComPort->Connected()) ShutdownCom();
    if (SEM_inited) {
        Protocol2Init(this);
    } else {
        ProtocolInit(this, CommsCallback);
    }
    if (!workerStarted) {
        workerStarted = worker.start(DeliveryMain, this, os::Thread::Priority::Highest);
    }
    ResumeDLLTimer();
}

void TKMTCustomProtocol::ShutdownCom() {
    {
        os::Lock hold(protoMutex);  // a tick may be in the reset state's line-setting step
        TOCount = 0;
        os::Lock timerHold(timerMutex);
        count = 0;
    }
    ComPort->Close();
}

void TKMTCustomProtocol::LinkChange(int cause) {
    if (cause == CAUSE_LINKUP) connected = true;
    icause = cause;
    SynchLinkChange();
}

void TKMTCustomProtocol::SynchLinkChange() {
    if (owner != nullptr) owner->LinkChange(icause);
}

void TKMTCustomProtocol::SynchRxDataPacket() {
    BYTE buf[kDeliveryBuffer];
    int len = PXDReceive(this, buf);
    if (len != 0 && owner != nullptr) owner->RxDataPacket(buf, len);
}

void TKMTCustomProtocol::OnRxCh(int /*Count*/) {
    // A full read may leave more waiting: read on. A short one emptied what
    // was queued, and bytes arriving after it end the next wait for input.
    // The passes are bounded, so that a line flooded faster than it is read
    // still lets the receive thread see a stop request between wake-ups.
    BYTE buf[kDrainChunk];
    for (int pass = 0; pass < kDrainPasses; ++pass) {
        // Noted before the read: the bytes belong to this epoch or an
        // earlier one, never a later one.
        const unsigned epoch = ComPort->SpeedEpoch();
        const int n = ComPort->Read(buf, kDrainChunk);
        if (n <= 0) return;
        if (epoch != rxEpoch) {
            // A frame begun at the old speed never ends at the new one.
            ResetReceiveSM(this);
            rxEpoch = epoch;
        }
        ReceiveChunk(buf, n);
        if (n < kDrainChunk) return;
    }
}

void TKMTCustomProtocol::ReceiveChunk(const BYTE* Buf, int Count) {
    if (!LogComm.RecvTraceOn()) {
        for (int i = 0; i < Count; ++i) SIO_RxInterrupt(this, Buf[i], 0);
        return;
    }
    // The byte after a good checksum completes the "Recv" line. The line is
    // written before that byte reaches the receiver, which may pass the
    // frame to the state machine and trace the answer to it: the trace
    // keeps the order of the line.
    int from = 0;
    for (int i = 0; i < Count; ++i) {
        if (LogComm.RecvLineDue()) {
            LogComm.RecvTrace(Buf + from, i + 1 - from);
            from = i + 1;
        }
        SIO_RxInterrupt(this, Buf[i], 0);
    }
    LogComm.RecvStore(Buf + from, Count - from);
}

void TKMTCustomProtocol::OnLineLost() {
    os::Lock hold(protoMutex);
    if (state == StateConnected) {
        ConnectionDown(this, CAUSE_LINKLOST);
        return;
    }
    // Down already (a handshake under way): the link's owner still learns
    // that no reader can answer until the device is back.
    ComStat = CAUSE_LINKLOST;
    if (callbck != nullptr) callbck(this, CAUSE_LINKLOST);
}

void TKMTCustomProtocol::OnLineReopened() {
    ReceiverInit(this);  // a frame begun on the old device never ends
    os::Lock hold(protoMutex);
    // A handshake in progress simply goes on; a link that was up cannot be
    // trusted with a reader that may have been replaced or reset.
    if (state == StateConnected) {
        ConnectionDown(this, CAUSE_LINKLOST);
        return;
    }
    if (callbck != nullptr) callbck(this, CAUSE_READERRESET);
}

void TKMTCustomProtocol::AddCommsSettings(const char* CommsStr) {
    if (CommsStr == nullptr) return;
    try {
        os::LineSettings entry;
        entry.speedCode = BaudRateID(CommsStr);
        entry.text = CommsStr;
        os::Lock hold(protoMutex);
        CommsSettings.push_back(entry);
        AutoBaud = true;
    } catch (...) {
        // A setting that cannot be added is left out.
    }
}

void TKMTCustomProtocol::NoteSpeedTried() {
    const int baud = ComPort->Baud();
    if (std::find(SpeedsTried.begin(), SpeedsTried.end(), baud) != SpeedsTried.end()) return;
    SpeedsTried.push_back(baud);
    LogComm.TraceEvent("Line speed %d baud tried on %s", baud, ComPort->Path().c_str());
}

void TKMTCustomProtocol::DeliveryMain(void* self) { static_cast<TKMTCustomProtocol*>(self)->Run(); }

void TKMTCustomProtocol::Run() {
    while (mRun.load()) {
        SEM_RecvPacket.wait();
        if (mRun.load()) SynchRxDataPacket();
    }
    MarkProtocolStopped(this);
}

// ================================================================ glue

void SIO_Init(TKMTCustomProtocol* KMTPObj) {
    const os::LineSettings* alternative = nullptr;
    if (KMTPObj->AutoBaud && !KMTPObj->CommsSettings.empty()) {
        KMTPObj->cPos = 0;
        alternative = &KMTPObj->CommsSettings[0];
    }
    KMTPObj->ComPort->Open(KMTPObj->PortName.c_str(), KMTPObj->baudRate, alternative);
    if (KMTPObj->ComPort->Connected()) {
        KMTPObj->SpeedsTried.clear();  // protoMutex held (ProtocolInit, Protocol2Init)
        KMTPObj->NoteSpeedTried();
        KMTPObj->LogComm.EndRecvPak(false);
        KMTPObj->LogComm.EndSendPak(false);
    }
}

void CommsCallback(TKMTCustomProtocol* KMTPObj, int Cause) { KMTPObj->LinkChange(Cause); }

void MarkProtocolStopped(TKMTCustomProtocol* KMTPObj) { KMTPObj->SEM_inited = false; }

// ================================================================ facade

TKMTProtocol::TKMTProtocol(TKMTLink* Owner) : owner(Owner) {
    ProtocolWorkObj = new TKMTCustomProtocol(this);
}

TKMTProtocol::~TKMTProtocol() { delete ProtocolWorkObj; }

bool TKMTProtocol::GetConnect() const { return ProtocolWorkObj->Connected(); }

void TKMTProtocol::SetConnect(bool request) {
    if (request == ProtocolWorkObj->Connected()) return;
    ProtocolWorkObj->SetConnect(request);
}

int TKMTProtocol::Write(const BYTE* Buf, int len) {
    if (!ProtocolWorkObj->Connected()) return -1;
    return PXDTransmit(ProtocolWorkObj, Buf, len);
}

int TKMTProtocol::WriteAll(const BYTE* const* Packets, const int* Lengths, int Count) {
    if (!ProtocolWorkObj->Connected()) return -1;
    return PXDTransmitAll(ProtocolWorkObj, Packets, Lengths, Count);
}

// The two upcalls run on the engine's threads: an exception from the client
// must not end the delivery or receive thread, so it stops here.
void TKMTProtocol::RxDataPacket(const BYTE* Buf, int len) {
    if (owner == nullptr) return;
    try {
        owner->KMTProtocol1RxDataPacket(Buf, len);
    } catch (...) {
    }
}

void TKMTProtocol::LinkChange(int cause) {
    if (owner == nullptr) return;
    try {
        owner->KMTProtocol1LinkChange(cause);
    } catch (...) {
    }
}

void TKMTProtocol::SetComPort(const char* PortName, const os::LineSettings& settings) {
    ProtocolWorkObj->PortName = PortName != nullptr ? PortName : "";
    ProtocolWorkObj->baudRate = settings;
}

void TKMTProtocol::AddCommsSettings(const char* CommsStr) {
    ProtocolWorkObj->AddCommsSettings(CommsStr);
}

PortFault TKMTProtocol::OpenFault() const { return ProtocolWorkObj->ComPort->OpenFault(); }

std::string TKMTProtocol::SpeedsTriedText() const {
    os::Lock hold(ProtocolWorkObj->protoMutex);
    std::string speeds;
    for (int baud : ProtocolWorkObj->SpeedsTried) {
        speeds += (speeds.empty() ? "" : ", ") + std::to_string(baud);
    }
    return "at " + speeds + " baud on " + ProtocolWorkObj->ComPort->Path();
}

void TKMTProtocol::SetLogFileName(const char* logfile) {
    os::Lock hold(settingsLock);
    FLogfile = logfile != nullptr ? logfile : "";
}

void TKMTProtocol::FlushLog() { ProtocolWorkObj->LogComm.Flush(); }

void TKMTProtocol::SetLogFileOn(bool LogOn) {
    if (FLogOn && !LogOn) {
        ProtocolWorkObj->LogComm.Close();
    } else if (!FLogOn && LogOn && ProtocolWorkObj->ComPort->Connected()) {
        std::string file;
        {
            os::Lock hold(settingsLock);
            file = FLogfile;
        }
        ProtocolWorkObj->LogComm.Open(file.c_str(), FLogLevel.load());
    }
    FLogOn = LogOn;
}

void TKMTProtocol::LogMessage(const char* message) {
    if (FLogLevel.load() <= 0 || message == nullptr) return;
    ProtocolWorkObj->LogComm.TraceEvent("%s", message);
    ProtocolWorkObj->LogComm.Flush();
}

void TKMTProtocol::PreLogMsg(const char* message) {
    if (FLogLevel.load() <= 0 || message == nullptr) return;
    os::Lock hold(settingsLock);
    premessages.emplace_back(message);
}

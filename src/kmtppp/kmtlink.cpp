// The link client TKMTLink (see kmtlink.h). OpenLink, CloseLink and LinkAPI
// run on the caller's thread; KMTProtocol1RxDataPacket on the engine's
// delivery thread (taking AccessMutex, no engine lock held);
// KMTProtocol1LinkChange inside the state machine (protoMutex held), taking
// only LinkMutex.
#include "kmtlink.h"

#include <cstring>

#include "kmtprotocol.h"

namespace {

constexpr int kChainBody = TKMTLink::kMaxPacket - 1;  // record bytes per chain packet
constexpr int kDefaultSpeedCode = 15;                 // 38400 baud
constexpr char kDefaultSettingsText[] = "38400,N,8,1";

}  // namespace

TKMTLink::TKMTLink(bool PacketChain)
    : KMTProtocol1(new TKMTProtocol(this)), SupportPacketChain(PacketChain) {}

TKMTLink::~TKMTLink() { delete KMTProtocol1; }

int TKMTLink::OpenLink(const char* comPort, const os::LineSettings& settings) {
    if (KMTProtocol1->GetConnect()) return 0;

    os::LineSettings line = settings;
    if (line.speedCode == 0) line.speedCode = kDefaultSpeedCode;
    if (line.text.empty()) line.text = kDefaultSettingsText;
    Linked = false;
    KMTProtocol1->SetComPort(comPort, line);
    const int64_t deadline = os::monotonicMs() + kConnectWaitMs;
    // The engine is started without LinkMutex held, so its locks are never
    // taken under LinkMutex; a link that comes up before the wait below
    // begins has already set Linked, which the wait checks first.
    KMTProtocol1->SetConnect(true);

    os::Lock hold(LinkMutex);
    while (!Linked.load()) {
        if (!LinkSetupOK.waitUntil(LinkMutex, deadline) && !Linked.load()) {
            return KMTProtocol1->PortMissing() ? kPortFailedCode : kNotConnectedCode;
        }
    }
    return 0;
}

int TKMTLink::CloseLink() {
    KMTProtocol1->SetConnect(false);
    Linked = false;
    return 0;
}

void TKMTLink::ForceCloseLink() {
    KMTProtocol1->SetExitMode(true);
    CloseLink();
}

int TKMTLink::LinkAPI(const BYTE* Request, short ReqLen, BYTE* Response, int TimeOut,
                      int* RespLen) {
    if (RespLen != nullptr) *RespLen = 0;
    os::Lock hold(AccessMutex);
    while (ExchangeBusy) ExchangeFree.wait(AccessMutex);
    if (!KMTProtocol1->GetConnect()) return kNotConnectedCode;
    if (Request == nullptr || ReqLen < 1) return kTimeoutCode;  // nothing the reader could answer

    ExchangeBusy = true;
    int result = kTimeoutCode;
    try {
        SendBuf = Request;
        RecvOffset = 0;
        RecvOverflow = false;
        ResponseReady = false;
        SendRequest(Request, ReqLen);

        if (Request[0] == kNoResponseCode) {
            Response[0] = kNoResponseCode;
            Response[1] = 0x00;
            if (RespLen != nullptr) *RespLen = 2;
            result = 0;
        } else {
            result = AwaitResponse(Response, TimeOut, RespLen);
        }
    } catch (...) {
        Response[0] = Request[0];
        Response[1] = kTimeoutCode;
        result = kTimeoutCode;
    }
    SendBuf = nullptr;
    RecvOffset = 0;
    ResponseReady = false;
    ExchangeBusy = false;
    ExchangeFree.notifyAll();
    return result;
}

// Writes a request as one packet, or as a chain of 252-byte packets (the
// chain marker and 251 record bytes each) ended by a packet that starts
// with the request code. A refused write ends the chain: the reader never
// sees the whole request and the exchange ends by time-out.
void TKMTLink::SendRequest(const BYTE* Request, int ReqLen) {
    if (ReqLen <= kMaxPacket) {
        KMTProtocol1->Write(Request, ReqLen);
        return;
    }
    BYTE packet[kMaxPacket];
    const BYTE* pos = Request + 1;
    int remaining = ReqLen;
    while (remaining > kMaxPacket) {
        packet[0] = kChainMarker;
        memcpy(packet + 1, pos, kChainBody);
        if (KMTProtocol1->Write(packet, kMaxPacket) <= 0) return;
        pos += kChainBody;
        remaining -= kChainBody;
    }
    packet[0] = Request[0];
    memcpy(packet + 1, pos, static_cast<size_t>(remaining - 1));
    KMTProtocol1->Write(packet, remaining);
}

// Waits (AccessMutex held, released while waiting) for the complete
// response, up to TimeOut ms from now.
int TKMTLink::AwaitResponse(BYTE* Response, int TimeOut, int* RespLen) {
    const int64_t deadline = os::monotonicMs() + (TimeOut > 0 ? TimeOut : 0);
    while (!ResponseReady) {
        if (!ResponseOK.waitUntil(AccessMutex, deadline) && !ResponseReady) return kTimeoutCode;
    }
    // A response too long for the buffer, or one without a status byte, is
    // no usable response.
    if (RecvOverflow || RecvLen < 2) return kTimeoutCode;
    memcpy(Response, RecvBuf, static_cast<size_t>(RecvLen));
    if (RespLen != nullptr) *RespLen = RecvLen;
    return Response[1];
}

void TKMTLink::KMTProtocol1RxDataPacket(const BYTE* Buf, int len) {
    if (Buf == nullptr || len <= 0) return;
    os::Lock hold(AccessMutex);
    if (SendBuf == nullptr || ResponseReady) return;  // nobody waits for it
    if (Buf[0] == SendBuf[0]) {
        StoreFinalPart(Buf, len);
        ResponseReady = true;
        ResponseOK.notifyAll();
    } else if (SupportPacketChain && Buf[0] == kChainMarker) {
        StoreChainPart(Buf, len);
    }
}

// The last (or only) part: the response is the request code followed by the
// bodies of all parts in arrival order.
void TKMTLink::StoreFinalPart(const BYTE* Buf, int len) {
    if (RecvOffset > 0) {
        if (RecvOffset + len - 1 > kRecvBufSize) RecvOverflow = true;
        if (!RecvOverflow) {
            memcpy(RecvBuf + RecvOffset, Buf + 1, static_cast<size_t>(len - 1));
            RecvBuf[0] = Buf[0];
            RecvLen = RecvOffset + len - 1;
        }
    } else {
        memcpy(RecvBuf, Buf, static_cast<size_t>(len));
        RecvLen = len;
    }
    RecvOffset = 0;
}

// A non-final part: stored, the marker byte later replaced by the code. No
// byte goes past RecvBuf; a chain that would overflow fails its exchange.
void TKMTLink::StoreChainPart(const BYTE* Buf, int len) {
    if (RecvOverflow) return;
    if (RecvOffset == 0) {
        memcpy(RecvBuf, Buf, static_cast<size_t>(len));
        RecvOffset = len;
        return;
    }
    if (RecvOffset + len - 1 > kRecvBufSize) {
        RecvOverflow = true;
        return;
    }
    memcpy(RecvBuf + RecvOffset, Buf + 1, static_cast<size_t>(len - 1));
    RecvOffset += len - 1;
}

void TKMTLink::KMTProtocol1LinkChange(int cause) {
    if (cause == 0) {
        os::Lock hold(LinkMutex);
        Linked = true;
        LinkSetupOK.notifyAll();
    } else {
        Linked = false;
    }
}

void TKMTLink::SetLogging(int loglevel, const char* logfile) {
    KMTProtocol1->SetLogLevel(loglevel);
    if (logfile != nullptr) KMTProtocol1->SetLogFileName(logfile);
}

void TKMTLink::SetLogFileOn(bool LogOn) { KMTProtocol1->SetLogFileOn(LogOn); }

void TKMTLink::LogMessage(const char* message) { KMTProtocol1->LogMessage(message); }

void TKMTLink::PreLogMsg(const char* message) { KMTProtocol1->PreLogMsg(message); }

void TKMTLink::AddCommsSettings(const char* CommsStr) { KMTProtocol1->AddCommsSettings(CommsStr); }

bool TKMTLink::Connected() const { return KMTProtocol1->GetConnect(); }

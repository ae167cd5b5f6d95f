// The link client TKMTLink (see kmtlink.h). OpenLink, CloseLink and LinkAPI
// run on the caller's thread; KMTProtocol1RxDataPacket on the engine's
// delivery thread (taking AccessMutex, no engine lock held);
// KMTProtocol1LinkChange inside the state machine (protoMutex held), taking
// only LinkMutex.
#include "kmtlink.h"

#include <cstring>

#include "build_traits.h"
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
    // A port that cannot be had fails at once: no link can come up on it.
    switch (KMTProtocol1->OpenFault()) {
        case PortFault::None:
            break;
        case PortFault::Occupied:
            return kPortFailedCode;
        case PortFault::Missing:
            return kMissingPortCode;
        case PortFault::Unusable:
            return kNotConnectedCode;
    }

    os::Lock hold(LinkMutex);
    while (!Linked.load()) {
        if (!LinkSetupOK.waitUntil(LinkMutex, deadline) && !Linked.load()) return kNotConnectedCode;
    }
    return 0;
}

int TKMTLink::CloseLink() {
    KMTProtocol1->SetConnect(false);
    Linked = false;
    // A call waiting for its response on the closed link would otherwise
    // wait out its whole time-out (and every call queued behind it too):
    // it ends now, as a call on a link not connected does.
    os::Lock hold(AccessMutex);
    ResponseOK.notifyAll();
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
        AwaitLateAnswer(Request[0], TimeOut);
        SendBuf = Request;
        RecvOffset = 0;
        RecvOverflow = false;
        ResponseReady = false;
        const bool sentWhole = SendRequest(Request, ReqLen);

        if (Request[0] == kNoResponseCode) {
            Response[0] = kNoResponseCode;
            Response[1] = 0x00;
            if (RespLen != nullptr) *RespLen = 2;
            result = 0;
        } else {
            result = AwaitResponse(Response, TimeOut, RespLen);
            if (result == kTimeoutCode && !ResponseReady && sentWhole &&
                KMTProtocol1->GetConnect()) {
                LateCode = Request[0];
                LatePending = true;
            }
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
// sees the whole request and the exchange ends by time-out. True when every
// packet was taken.
bool TKMTLink::SendRequest(const BYTE* Request, int ReqLen) {
    if (ReqLen <= kMaxPacket) return KMTProtocol1->Write(Request, ReqLen) > 0;
    BYTE packet[kMaxPacket];
    const BYTE* pos = Request + 1;
    int remaining = ReqLen;
    while (remaining > kMaxPacket) {
        packet[0] = kChainMarker;
        memcpy(packet + 1, pos, kChainBody);
        if (KMTProtocol1->Write(packet, kMaxPacket) <= 0) return false;
        pos += kChainBody;
        remaining -= kChainBody;
    }
    packet[0] = Request[0];
    memcpy(packet + 1, pos, static_cast<size_t>(remaining - 1));
    return KMTProtocol1->Write(packet, remaining) > 0;
}

// A request of the code whose late answer is still to come would take that
// answer for its own: it waits for it first (AccessMutex held, released
// while waiting), at most TimeOut ms; an answer that has not come by then is
// taken as lost.
void TKMTLink::AwaitLateAnswer(BYTE Code, int TimeOut) {
    if (!LatePending || LateCode != Code) return;
    const int64_t deadline = os::monotonicMs() + (TimeOut > 0 ? TimeOut : 0);
    while (LatePending && KMTProtocol1->GetConnect()) {
        if (!ResponseOK.waitUntil(AccessMutex, deadline)) break;
    }
    LatePending = false;
}

// Drops the late answer of a call that gave up (AccessMutex held); true when
// the packet was it. Chain parts stored meanwhile were the late answer's.
bool TKMTLink::TakeLateAnswer(const BYTE* Buf) {
    if (!LatePending || Buf[0] != LateCode) return false;
    LatePending = false;
    RecvOffset = 0;
    RecvOverflow = false;
    ResponseOK.notifyAll();  // a request of the same code may go now
    return true;
}

// Waits (AccessMutex held, released while waiting) for the complete
// response, up to TimeOut ms from now.
int TKMTLink::AwaitResponse(BYTE* Response, int TimeOut, int* RespLen) {
    const int64_t deadline = os::monotonicMs() + (TimeOut > 0 ? TimeOut : 0);
    while (!ResponseReady) {
        if (!KMTProtocol1->GetConnect()) return kNotConnectedCode;  // closed meanwhile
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
    if (TakeLateAnswer(Buf)) return;
    if (SendBuf == nullptr || ResponseReady) return;  // nobody waits for it
    if (Buf[0] == SendBuf[0]) {
        StoreFinalPart(Buf, len);
        ResponseReady = true;
        LatePending = false;  // the reader is past the answer that never came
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
        // The queues of both sides go with the link: no late answer comes.
        // (Runs under the engine's lock, so without AccessMutex: a request
        // waiting for that answer waits out its time-out at worst.)
        LatePending = false;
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

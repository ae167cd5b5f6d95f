// The link client TKMTLink (see kmtlink.h). OpenLink, CloseLink and the
// exchanges run on the caller's thread; KMTProtocol1RxDataPacket on the
// engine's delivery thread (taking AccessMutex, no engine lock held);
// KMTProtocol1LinkChange inside the state machine (protoMutex held), taking
// only LinkMutex or WakeMutex.
//
// The rules of the exchange, from which who may take an answer follows:
// - Callers draw a ticket and take the idle exchange in ticket order. The
//   turn wait has no deadline of its own: every call before it leaves
//   within its own time-out.
// - The call with the turn sends its request (Sending, AccessMutex held)
//   and waits (Waiting, AccessMutex released) until its response is stored,
//   its time-out passes, the link changes or it is cancelled, whichever
//   comes first; no call waits longer than its time-out after its turn.
// - The reader answers in order. A request that timed out after it was
//   sent whole leaves its code in LateAnswers. A final (or only) packet
//   whose code is among them is the answer of the oldest such request: it
//   is dropped with the chain parts before it, and that request and every
//   older one are forgotten. Otherwise, a final packet with the waiting
//   request's code is its response, and the reader is past every request
//   before it (LateAnswers cleared). Any other final packet is dropped with
//   its chain parts; chain parts are kept only while a call waits.
// - A lost or reset link (cause 1 or 2) takes the queues of both sides
//   with it: the link epoch moves on, which forgets LateAnswers and ends
//   the waiting call at once (its request is gone). A call whose turn comes
//   while the state machine sets the link up again waits for it, within
//   its own time-out, before it sends.
// - CloseLink cancels every ticket drawn so far: the call in flight and the
//   calls waiting for their turn end with 253 at once. LastLinkAPI does the
//   same, then serves its own request at the head of the line, while calls
//   made meanwhile end at once.
#include "kmtlink.h"

#include <cstdint>
#include <cstring>

#include "build_traits.h"
#include "kmtprotocol.h"

namespace {

constexpr int kChainBody = TKMTLink::kMaxPacket - 1;  // record bytes per chain packet
constexpr int kDefaultSpeedCode = 15;                 // 38400 baud
constexpr char kDefaultSettingsText[] = "38400,N,8,1";
constexpr int64_t kNoDeadline = INT64_MAX;
constexpr int kTurnTaken = 0;

int64_t lDeadlineAfter(int TimeOut) { return os::monotonicMs() + (TimeOut > 0 ? TimeOut : 0); }

// Releases a held mutex for the scope: the waiting caller gives up
// AccessMutex before it takes WakeMutex, and takes it again after.
class lUnlocked {
public:
    explicit lUnlocked(os::Mutex& m) : m_(m) { m_.unlock(); }
    ~lUnlocked() { m_.lock(); }
    lUnlocked(const lUnlocked&) = delete;
    lUnlocked& operator=(const lUnlocked&) = delete;

private:
    os::Mutex& m_;
};

}  // namespace

// ================================================================ late answers

void TKMTLink::TLateAnswers::push(BYTE code) {
    if (count == kMax) {
        memmove(codes, codes + 1, kMax - 1);
        --count;
    }
    codes[count++] = code;
}

bool TKMTLink::TLateAnswers::takeAnswer(BYTE code) {
    for (int i = 0; i < count; ++i) {
        if (codes[i] != code) continue;
        const int answered = i + 1;
        memmove(codes, codes + answered, static_cast<size_t>(count - answered));
        count -= answered;
        return true;
    }
    return false;
}

// ================================================================ link

TKMTLink::TKMTLink(bool PacketChain)
    : KMTProtocol1(nullptr), SupportPacketChain(PacketChain), RecvBuf(new BYTE[kRecvBufSize]) {
    KMTProtocol1 = new TKMTProtocol(this);
}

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
        case PortFault::Unreachable:
            return kNotConnectedCode;
    }

    {
        os::Lock hold(LinkMutex);
        while (!Linked.load()) {
            if (!LinkSetupOK.waitUntil(LinkMutex, deadline)) break;
        }
    }
    if (Linked.load()) return 0;
    // Traced outside LinkMutex: the engine's protoMutex comes first.
    const std::string why = "Link not up: no answer within " +
                            std::to_string(kConnectWaitMs / 1000) + " s " +
                            KMTProtocol1->SpeedsTriedText();
    KMTProtocol1->LogMessage(why.c_str());
    return kNotConnectedCode;
}

int TKMTLink::CloseLink() {
    // Disconnected first, so that a call taking its turn after the
    // cancellation below finds the link down instead of sending on it.
    KMTProtocol1->SetConnect(false);
    Linked = false;
    os::Lock hold(AccessMutex);
    Closing = false;  // from now on calls end as on a link not connected
    CancelCalls();
    return 0;
}

void TKMTLink::ForceCloseLink() {
    KMTProtocol1->SetExitMode(true);
    CloseLink();
}

// ================================================================ exchange

int TKMTLink::LinkAPI(const BYTE* Request, short ReqLen, BYTE* Response, int TimeOut,
                      int* RespLen) {
    if (RespLen != nullptr) *RespLen = 0;
    os::Lock hold(AccessMutex);
    if (Closing) return kNotConnectedCode;
    const uint64_t ticket = NextTicket++;
    const int turn = AwaitTurn(ticket, kNoDeadline);
    if (turn != kTurnTaken) return turn;
    return Exchange(ticket, Request, ReqLen, Response, lDeadlineAfter(TimeOut), RespLen);
}

int TKMTLink::LastLinkAPI(const BYTE* Request, short ReqLen, BYTE* Response, int TimeOut,
                          int* RespLen) {
    if (RespLen != nullptr) *RespLen = 0;
    const int64_t deadline = lDeadlineAfter(TimeOut);
    os::Lock hold(AccessMutex);
    if (Closing) return kNotConnectedCode;
    Closing = true;
    CancelCalls();
    // The first ticket after the cancelled ones: the head of the line. The
    // call in flight, woken by the cancellation, leaves at once.
    const uint64_t ticket = NextTicket++;
    const int turn = AwaitTurn(ticket, deadline);
    if (turn != kTurnTaken) return turn;
    return Exchange(ticket, Request, ReqLen, Response, deadline, RespLen);
}

// Waits (AccessMutex held, released while waiting) until the exchange is
// idle and this ticket is next: kTurnTaken, or 253 when the ticket was
// cancelled, 252 when the deadline passed first. Only the ticket at the
// head of the line (LastLinkAPI's) has a deadline, so one that gives up
// passes the turn straight on.
int TKMTLink::AwaitTurn(uint64_t Ticket, int64_t Deadline) {
    for (bool timedOut = false;;) {
        if (Ticket < CancelBelow) return kNotConnectedCode;
        if (ExchangePhase == Phase::Idle && NowServing == Ticket) return kTurnTaken;
        if (timedOut) {
            PassTurn(Ticket);
            return kTimeoutCode;
        }
        if (Deadline == kNoDeadline) {
            ExchangeFree.wait(AccessMutex);
        } else {
            timedOut = !ExchangeFree.waitUntil(AccessMutex, Deadline);
        }
    }
}

// The exchange of the call holding the turn (AccessMutex held): send the
// request, wait for its response, give the turn on.
int TKMTLink::Exchange(uint64_t Ticket, const BYTE* Request, short ReqLen, BYTE* Response,
                       int64_t Deadline, int* RespLen) {
    int result = kTimeoutCode;
    if (!KMTProtocol1->GetConnect()) {
        result = kNotConnectedCode;
    } else if (Request != nullptr && ReqLen >= 1) {  // else nothing the reader could answer
        ExchangePhase = Phase::Sending;
        // A link still down at the deadline gets the request all the same:
        // the engine refuses it and says so in the trace, and the call ends
        // by its (passed) time-out.
        if (AwaitLinkUp(Ticket, Deadline) == WaitEnd::Cancelled) {
            ExchangePhase = Phase::Idle;
            PassTurn(Ticket);
            return kNotConnectedCode;
        }
        try {
            BeginExchange(Request[0]);
            const bool sentWhole = SendRequest(Request, ReqLen);
            if (Request[0] == kNoResponseCode) {
                Response[0] = kNoResponseCode;
                Response[1] = 0x00;
                if (RespLen != nullptr) *RespLen = 2;
                result = 0;
            } else {
                result = AwaitResponse(Ticket, Deadline, sentWhole, Response, RespLen);
            }
        } catch (...) {
            Response[0] = Request[0];
            Response[1] = kTimeoutCode;
            if (RespLen != nullptr) *RespLen = 0;
            result = kTimeoutCode;
        }
    }
    ExchangePhase = Phase::Idle;
    PassTurn(Ticket);
    return result;
}

void TKMTLink::BeginExchange(BYTE Code) {
    SendCode = Code;
    SendEpoch = SyncLinkEpoch();
    ResponseReady = false;  // the only reader under WakeMutex alone is this thread
    ResetReassembly();
}

// The next ticket may take the exchange (AccessMutex held).
void TKMTLink::PassTurn(uint64_t Ticket) {
    if (NowServing == Ticket) ++NowServing;
    ExchangeFree.notifyAll();
}

// Every ticket drawn so far is cancelled (AccessMutex held): the call in
// flight ends at its next check, the calls waiting for their turn at once.
void TKMTLink::CancelCalls() {
    {
        os::Lock wake(WakeMutex);
        CancelBelow = NextTicket;
        WakeUp.notifyAll();
    }
    NowServing = NextTicket;
    ExchangeFree.notifyAll();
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

// Waits for the response (AccessMutex held, released while waiting). A
// request that went out whole and got no answer is still answered by the
// reader, later: its code joins LateAnswers (unless the link changed, which
// took the request with it).
int TKMTLink::AwaitResponse(uint64_t Ticket, int64_t Deadline, bool SentWhole, BYTE* Response,
                            int* RespLen) {
    ExchangePhase = Phase::Waiting;
    const WaitEnd end = WaitForWakeUp(Ticket, Deadline);
    // A response stored after the wake-up, before AccessMutex was taken
    // again, is still this call's.
    if (ResponseReady) return TakeResponse(Response, RespLen);
    if (SentWhole && SyncLinkEpoch() == SendEpoch) LateAnswers.push(SendCode);
    return end == WaitEnd::Cancelled ? kNotConnectedCode : kTimeoutCode;
}

// A link the reader reset, or lost after unanswered enquiries, is set up
// again by the state machine within a few link time-outs; a request written
// meanwhile would be refused by the engine and its call would wait out its
// time-out for nothing. So the call with the turn waits for the link first
// (AccessMutex released), within its own deadline: WaitEnd::Response when
// the link is up, Cancelled when the call was cancelled, else TimedOut.
TKMTLink::WaitEnd TKMTLink::AwaitLinkUp(uint64_t Ticket, int64_t Deadline) {
    if (Linked.load()) return WaitEnd::Response;
    lUnlocked released(AccessMutex);
    os::Lock wake(WakeMutex);
    bool timedOut = false;
    for (;;) {
        if (Ticket < CancelBelow) return WaitEnd::Cancelled;
        if (Linked.load()) return WaitEnd::Response;
        if (timedOut) return WaitEnd::TimedOut;
        timedOut = !WakeUp.waitUntil(WakeMutex, Deadline);
    }
}

TKMTLink::WaitEnd TKMTLink::WaitForWakeUp(uint64_t Ticket, int64_t Deadline) {
    lUnlocked released(AccessMutex);
    os::Lock wake(WakeMutex);
    bool timedOut = false;
    for (;;) {
        if (ResponseReady) return WaitEnd::Response;
        if (Ticket < CancelBelow) return WaitEnd::Cancelled;
        if (LinkEpoch != SendEpoch) return WaitEnd::LinkChanged;
        if (timedOut) return WaitEnd::TimedOut;
        timedOut = !WakeUp.waitUntil(WakeMutex, Deadline);
    }
}

// A response too long for the buffer, or one without a status byte, is no
// usable response.
int TKMTLink::TakeResponse(BYTE* Response, int* RespLen) {
    if (RecvOverflow || RecvLen < 2) return kTimeoutCode;
    memcpy(Response, RecvBuf.get(), static_cast<size_t>(RecvLen));
    if (RespLen != nullptr) *RespLen = RecvLen;
    return Response[1];
}

// The current link epoch (AccessMutex held); late answers expected on an
// earlier link are forgotten: its queues are gone.
unsigned TKMTLink::SyncLinkEpoch() {
    unsigned epoch;
    {
        os::Lock wake(WakeMutex);
        epoch = LinkEpoch;
    }
    if (epoch != LateEpoch) {
        LateAnswers.clear();
        LateEpoch = epoch;
    }
    return epoch;
}

// ================================================================ delivery

void TKMTLink::KMTProtocol1RxDataPacket(const BYTE* Buf, int len) {
    if (Buf == nullptr || len <= 0) return;
    os::Lock hold(AccessMutex);
    const unsigned epoch = SyncLinkEpoch();
    // Only a call waiting for its response keeps packets, and only those of
    // the link its request went out on.
    const bool collecting = ExchangePhase == Phase::Waiting && !ResponseReady && SendEpoch == epoch;
    if (SupportPacketChain && Buf[0] == kChainMarker) {
        if (collecting) StoreChainPart(Buf, len);
        return;
    }
    // A final (or only) part ends the chain before it, whoever's it is.
    const bool late = LateAnswers.takeAnswer(Buf[0]);
    if (!collecting) return;
    if (late || Buf[0] != SendCode) {
        ResetReassembly();
        return;
    }
    StoreFinalPart(Buf, len);
    LateAnswers.clear();  // the reader is past every request before this one
    os::Lock wake(WakeMutex);
    ResponseReady = true;
    WakeUp.notifyAll();
}

void TKMTLink::ResetReassembly() {
    RecvOffset = 0;
    RecvOverflow = false;
}

// True while the response with a part of len more bytes still fits in
// RecvBuf. A response that would not fit is refused whole: nothing is
// written past RecvBuf, and its exchange fails when its last part comes.
bool TKMTLink::RoomFor(int len) {
    const int total = RecvOffset > 0 ? RecvOffset + len - 1 : len;
    if (total > kRecvBufSize) RecvOverflow = true;
    return !RecvOverflow;
}

// The last (or only) part: the response is the request code followed by the
// bodies of all parts in arrival order.
void TKMTLink::StoreFinalPart(const BYTE* Buf, int len) {
    if (RoomFor(len)) {
        if (RecvOffset > 0) {
            memcpy(RecvBuf.get() + RecvOffset, Buf + 1, static_cast<size_t>(len - 1));
            RecvBuf[0] = Buf[0];
            RecvLen = RecvOffset + len - 1;
        } else {
            memcpy(RecvBuf.get(), Buf, static_cast<size_t>(len));
            RecvLen = len;
        }
    }
    RecvOffset = 0;
}

// A non-final part: stored, the marker byte later replaced by the code.
void TKMTLink::StoreChainPart(const BYTE* Buf, int len) {
    if (!RoomFor(len)) return;
    if (RecvOffset == 0) {
        memcpy(RecvBuf.get(), Buf, static_cast<size_t>(len));
        RecvOffset = len;
    } else {
        memcpy(RecvBuf.get() + RecvOffset, Buf + 1, static_cast<size_t>(len - 1));
        RecvOffset += len - 1;
    }
}

void TKMTLink::KMTProtocol1LinkChange(int cause) {
    if (cause == 0) {
        {
            os::Lock hold(LinkMutex);
            Linked = true;
            LinkSetupOK.notifyAll();
        }
        // A call waiting for the link to come back may send now.
        os::Lock wake(WakeMutex);
        WakeUp.notifyAll();
        return;
    }
    Linked = false;
    // The queues of both sides went with the link: the waiting call's
    // request and every late answer. Runs under protoMutex, so it takes
    // only WakeMutex; LateAnswers is forgotten by the next side that looks
    // at it under AccessMutex (SyncLinkEpoch).
    os::Lock wake(WakeMutex);
    ++LinkEpoch;
    WakeUp.notifyAll();
}

// ================================================================ settings

void TKMTLink::SetLogging(int loglevel, const char* logfile) {
    KMTProtocol1->SetLogLevel(loglevel);
    if (logfile != nullptr) KMTProtocol1->SetLogFileName(logfile);
}

void TKMTLink::SetLogFileOn(bool LogOn) { KMTProtocol1->SetLogFileOn(LogOn); }

void TKMTLink::LogMessage(const char* message) { KMTProtocol1->LogMessage(message); }

void TKMTLink::PreLogMsg(const char* message) { KMTProtocol1->PreLogMsg(message); }

void TKMTLink::AddCommsSettings(const char* CommsStr) { KMTProtocol1->AddCommsSettings(CommsStr); }

bool TKMTLink::Connected() const { return KMTProtocol1->GetConnect(); }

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
// - The premise: the reader answers every request at most once and in the
//   order it received them. A request that timed out after it was sent
//   whole leaves its code in LateAnswers (it is owed). A final (or only)
//   packet whose code is owed is the answer of the oldest such request: it
//   is dropped with the chain parts before it, and that request and every
//   older one are forgotten. Otherwise, a final packet with the waiting
//   request's code is its response, and the reader is past every request
//   before it (LateAnswers cleared). Any other final packet is dropped with
//   its chain parts; chain parts are kept only while a call waits.
// - The barrier. A reader may also drop an answer; its code would then stay
//   owed, and every later answer of that code would be taken for the
//   answer of the request before it: a run of failed calls without end.
//   So a call whose code is owed first sends a harmless request of a code
//   that is not owed (kProbeReaderInfo, else kProbeNoLed), within its own
//   time-out. Its answer proves the reader past every earlier request:
//   nothing is owed any more, and only then is the call's own request
//   sent. So is a late answer that was sent after the last owed request of
//   the call's code (the barrier's own answer is then owed in its turn).
//   A barrier without an answer ends the call with 252; its own request is
//   never sent. Nothing owed, or only other codes: no barrier is sent.
// - A request goes to the engine whole or not at all: a chain cut after its
//   first parts would leave them at the reader, to be joined to the next
//   request's last packet.
// - A lost or reset link (cause 1 or 2) takes the queues of both sides
//   with it: the link epoch moves on, which forgets LateAnswers and ends
//   the waiting call at once (its request is gone). A call whose turn comes
//   while the link is down after the reader reset it waits for the link,
//   within its own time-out, before it sends (such a reader is back within
//   a few link time-outs). After a loss (the reader stopped answering
//   enquiries, or its port went away) the call ends at once with 253: the
//   engine refuses its request, and no reader is there to answer.
// - CloseLink cancels every ticket drawn so far: the call in flight and the
//   calls waiting for their turn end with 253 at once. LastLinkAPI does the
//   same, then serves its own request at the head of the line, while calls
//   made meanwhile end at once.
#include "kmtlink.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "build_traits.h"
#include "kmtprotocol.h"

namespace {

constexpr int kChainBody = TKMTLink::kMaxPacket - 1;  // record bytes per chain packet
constexpr int kDefaultSpeedCode = 15;                 // 38400 baud
constexpr char kDefaultSettingsText[] = "38400,N,8,1";
constexpr int64_t kNoDeadline = INT64_MAX;
constexpr int kTurnTaken = 0;
constexpr int kReaderResetCause = 1;  // the reader reset the link (or its line came back)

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

int TKMTLink::TLateAnswers::first(BYTE code) const {
    for (int i = 0; i < count; ++i) {
        if (codes[i] == code) return i;
    }
    return -1;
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
            result = PassBarrier(Ticket, Request[0], Deadline);
            if (result == kTurnTaken) {
                ExchangePhase = Phase::Sending;
                BeginExchange(Request[0]);
                const Sent sent = SendRequest(Request, ReqLen);
                if (Request[0] == kNoResponseCode) {
                    Response[0] = kNoResponseCode;
                    Response[1] = 0x00;
                    if (RespLen != nullptr) *RespLen = 2;
                    result = 0;
                } else {
                    result = AwaitResponse(Ticket, Deadline, sent, Response, RespLen);
                }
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
    // The only reader of these under WakeMutex alone is this thread.
    ResponseReady = false;
    LateTaken = false;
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
// with the request code, queued in one step: all of them or none, so that
// no chain is cut after its first parts went to the reader.
TKMTLink::Sent TKMTLink::SendRequest(const BYTE* Request, int ReqLen) {
    if (ReqLen <= kMaxPacket) {
        return KMTProtocol1->Write(Request, ReqLen) > 0 ? Sent::Whole : Sent::Refused;
    }
    constexpr int kMostPackets = (kRecvBufSize + kChainBody - 1) / kChainBody + 1;
    std::vector<BYTE> storage(static_cast<size_t>(kMostPackets) * kMaxPacket);
    const BYTE* packets[kMostPackets];
    int lens[kMostPackets];
    int count = 0;
    const BYTE* pos = Request + 1;
    int remaining = ReqLen;
    for (;; ++count) {
        if (count == kMostPackets) return Sent::Refused;  // longer than any record
        BYTE* packet = storage.data() + static_cast<size_t>(count) * kMaxPacket;
        packets[count] = packet;
        if (remaining <= kMaxPacket) {
            packet[0] = Request[0];
            memcpy(packet + 1, pos, static_cast<size_t>(remaining - 1));
            lens[count++] = remaining;
            break;
        }
        packet[0] = kChainMarker;
        memcpy(packet + 1, pos, kChainBody);
        lens[count] = kMaxPacket;
        pos += kChainBody;
        remaining -= kChainBody;
    }
    if (KMTProtocol1->WriteAll(packets, lens, count) > 0) return Sent::Whole;
    if (Linked.load()) {
        Trace(
            "Request %02X of %d bytes needs %d packets, more than the link can queue now:"
            " not sent",
            Request[0], ReqLen, count);
    }
    return Sent::Refused;
}

// The result of a call whose request the engine refused (nothing went to
// the reader, no answer can come): 253 while the link is lost, else 252.
int TKMTLink::RefusedCode(BYTE Code) {
    if (Linked.load() || Loss.load() != LinkLoss::Lost) return kTimeoutCode;
    Trace(
        "Request %02X not sent: the link is lost (the reader stopped answering, or its port"
        " is gone)",
        Code);
    return kNotConnectedCode;
}

// The result of a call whose request went with a link change: 252 when the
// reader reset the link (it is back soon), 253 when the link was lost.
int TKMTLink::LinkChangedCode(BYTE Code) {
    if (Loss.load() == LinkLoss::Lost) {
        Trace("Request %02X: the link was lost before its answer came", Code);
        return kNotConnectedCode;
    }
    Trace("Request %02X: the reader reset the link before its answer came", Code);
    return kTimeoutCode;
}

// The barrier request for a call of this code: one whose code is not owed,
// else (every barrier code owed: the reader left barriers unanswered too)
// the one whose oldest owed request is the newest, so that any answer of
// it passes over as much as can be.
const BYTE* TKMTLink::PickProbe(BYTE Code, int& ProbeLen) const {
    static const BYTE* const probes[kProbeCount] = {kProbeReaderInfo, kProbeNoLed};
    static const int lens[kProbeCount] = {sizeof kProbeReaderInfo, sizeof kProbeNoLed};
    int best = -1;
    int bestFirst = -1;
    for (int i = 0; i < kProbeCount; ++i) {
        if (probes[i][0] == Code) continue;
        const int first = LateAnswers.first(probes[i][0]);
        if (first < 0) {
            best = i;
            break;
        }
        if (best < 0 || first > bestFirst) {
            best = i;
            bestFirst = first;
        }
    }
    ProbeLen = lens[best];
    return probes[best];
}

// The barrier before a call whose code is owed (AccessMutex held, released
// while waiting): kTurnTaken when the call's request may go, else the
// call's result (its request is not sent).
int TKMTLink::PassBarrier(uint64_t Ticket, BYTE Code, int64_t Deadline) {
    // Answers owed on a link that has changed since went with its queues.
    SyncLinkEpoch();
    if (!LateAnswers.owes(Code)) return kTurnTaken;
    int probeLen = 0;
    const BYTE* probe = PickProbe(Code, probeLen);
    Trace("Request %02X: an earlier answer of this code is still owed, request %02X goes first",
          Code, probe[0]);
    BeginExchange(probe[0]);
    if (SendRequest(probe, probeLen) == Sent::Refused) return RefusedCode(probe[0]);
    ExchangePhase = Phase::Waiting;
    for (;;) {
        const WaitEnd end = WaitForWakeUp(Ticket, Deadline);
        if (ResponseReady) return kTurnTaken;  // nothing is owed any more
        if (end == WaitEnd::LateTaken) {
            if (LateAnswers.owes(Code)) continue;
            LateAnswers.push(probe[0]);  // its answer is still to come
            return kTurnTaken;
        }
        if (end == WaitEnd::Cancelled) return kNotConnectedCode;
        if (end == WaitEnd::LinkChanged) return LinkChangedCode(probe[0]);
        if (SyncLinkEpoch() == SendEpoch) LateAnswers.push(probe[0]);
        Trace("Request %02X not sent: request %02X was not answered in time", Code, probe[0]);
        return kTimeoutCode;
    }
}

void TKMTLink::Trace(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    KMTProtocol1->LogMessage(line);
}

// Waits for the response (AccessMutex held, released while waiting). A
// request that went out whole and got no answer may still be answered by
// the reader, later: its code joins LateAnswers (unless the link changed,
// which took the request with it). A request the engine refused ends the
// call at once: no answer can come.
int TKMTLink::AwaitResponse(uint64_t Ticket, int64_t Deadline, Sent SentAs, BYTE* Response,
                            int* RespLen) {
    if (SentAs == Sent::Refused) return RefusedCode(SendCode);
    ExchangePhase = Phase::Waiting;
    WaitEnd end;
    do {
        end = WaitForWakeUp(Ticket, Deadline);
    } while (end == WaitEnd::LateTaken && !ResponseReady);
    // A response stored after the wake-up, before AccessMutex was taken
    // again, is still this call's.
    if (ResponseReady) return TakeResponse(Response, RespLen);
    if (end == WaitEnd::LinkChanged) return LinkChangedCode(SendCode);
    if (SyncLinkEpoch() == SendEpoch) LateAnswers.push(SendCode);
    if (end == WaitEnd::Cancelled) return kNotConnectedCode;
    Trace("Request %02X: no answer in time", SendCode);
    return kTimeoutCode;
}

// A link the reader reset is set up again by the state machine within a
// few link time-outs; a request written meanwhile would be refused by the
// engine. So the call with the turn waits for such a link first
// (AccessMutex released), within its own deadline: WaitEnd::Response when
// the link is up or lost (a lost one refuses the request, and the call ends
// at once), Cancelled when the call was cancelled, else TimedOut.
TKMTLink::WaitEnd TKMTLink::AwaitLinkUp(uint64_t Ticket, int64_t Deadline) {
    if (Linked.load() || Loss.load() == LinkLoss::Lost) return WaitEnd::Response;
    lUnlocked released(AccessMutex);
    os::Lock wake(WakeMutex);
    bool timedOut = false;
    for (;;) {
        if (Ticket < CancelBelow) return WaitEnd::Cancelled;
        if (Linked.load() || Loss.load() == LinkLoss::Lost) return WaitEnd::Response;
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
        if (LateTaken) {
            LateTaken = false;
            return WaitEnd::LateTaken;
        }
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
        if (late) {
            // A barrier waits for this: its call's code may no longer be owed.
            os::Lock wake(WakeMutex);
            LateTaken = true;
            WakeUp.notifyAll();
        }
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
        Loss = LinkLoss::None;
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
    Loss = cause == kReaderResetCause ? LinkLoss::Reset : LinkLoss::Lost;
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

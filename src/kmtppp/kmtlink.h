// TKMTLink: the synchronous link client on top of the protocol engine.
//
// Owns one TKMTProtocol facade (and through it one engine). Turns the packet
// service into "send one request record, wait for its response record":
// opens the link with a bounded connect wait, lets one exchange at a time
// use the link, splits requests longer than one packet into a chain and
// reassembles chained responses. OpenLink, CloseLink and the exchanges run
// on the caller's thread. The two upcalls run on the engine's threads:
// KMTProtocol1RxDataPacket on the delivery thread, KMTProtocol1LinkChange on
// whichever thread drives the state machine (with protoMutex held). The
// library's own link, TVLink, leaves the upcalls as they are; a class that
// overrides them (as test doubles do) must close the link in its own
// destructor, so that no upcall reaches it while its members are destroyed.
//
// The exchange is a small state machine (see kmtlink.cpp for its rules):
//   Idle -> Sending -> Waiting -> Idle, one caller at a time, in the order
//   the callers came (tickets);
//   the codes of requests that timed out after they were sent whole, oldest
//   first: the reader answers in order, so their answers, when they come,
//   are told apart from the answer of the request in flight; a call whose
//   code is among them sends a harmless request of another code first (a
//   barrier), whose answer proves the reader past every earlier request;
//   three wake-ups of the waiting caller: its response, a change of the
//   link (its request went with the queues), a close (the call is
//   cancelled); and
//   one of the caller whose turn came while the link was down: the link is
//   up again. A call made while the link is down after the reader stopped
//   answering (or its port went away) ends at once; one made while the
//   reader resets the link waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "../incl/ctypes.h"
#include "../platform/os.h"

class TKMTProtocol;

class TKMTLink {
public:
    static constexpr int kRecvBufSize = 8192;
    static constexpr int kMaxPacket = 252;  // bytes of one link packet
    static constexpr BYTE kChainMarker = 0xBC;
    static constexpr BYTE kNoResponseCode = 0x2C;
    static constexpr int kTimeoutCode = 252;
    static constexpr int kNotConnectedCode = 253;
    static constexpr int kPortFailedCode = 254;  // the port is occupied (or, on Windows, missing)
    static constexpr int kConnectWaitMs = 4000;
    // The barrier requests, in order of preference: the reader-information
    // request and an LED request that addresses no LED. Neither changes
    // anything at the reader.
    static constexpr int kProbeCount = 2;
    static constexpr BYTE kProbeReaderInfo[] = {0x02};
    static constexpr BYTE kProbeNoLed[] = {0x04, 0x00, 0x00};

    explicit TKMTLink(bool PacketChain);
    virtual ~TKMTLink();

    // Opens the serial line and waits up to 4 s for the link to come up.
    // 0 connected (or already connected); 253 no link in time, or (at once)
    // a device that is no serial line; 254 (at once) the port is occupied;
    // a port that cannot be opened at all gives 253 on POSIX builds and 254
    // on Windows builds, at once.
    virtual int OpenLink(const char* comPort, const os::LineSettings& settings);
    // Takes the link down; calls in flight or waiting for their turn end
    // with 253 at once.
    virtual int CloseLink();
    virtual void ForceCloseLink();
    // One exchange, after the calls that came before it: 253 not connected
    // (or closed while the call waited, or, at once, the link is down after
    // the reader stopped answering or its port went away), 252 no complete
    // response within TimeOut ms of the call's turn (also when the reader
    // reset the link meanwhile: the request went with it; and when a
    // barrier request went unanswered: the request itself was not sent, or
    // the request could not be queued whole), 0 for the 0x2C request,
    // else the second byte (status) of the response, which has been copied
    // to Response (room for 8192 bytes). When RespLen is given it receives
    // the number of response bytes actually received, so callers never
    // decode bytes the reader did not send.
    virtual int LinkAPI(const BYTE* Request, short ReqLen, BYTE* Response, int TimeOut,
                        int* RespLen = nullptr);
    // The last exchange of a link about to be closed: the call in flight and
    // the calls waiting for their turn end at once with 253, and so does
    // every call made afterwards until CloseLink; then the request is sent
    // and answered as LinkAPI does. The whole call, the wait for the call in
    // flight to leave included, takes at most TimeOut ms. 253 when another
    // last exchange is already under way.
    int LastLinkAPI(const BYTE* Request, short ReqLen, BYTE* Response, int TimeOut,
                    int* RespLen = nullptr);
    virtual void SetLogging(int loglevel, const char* logfile);
    virtual void SetLogFileOn(bool LogOn);
    virtual void LogMessage(const char* message);
    virtual void PreLogMsg(const char* message);
    virtual void KMTProtocol1RxDataPacket(const BYTE* Buf, int len);
    virtual void KMTProtocol1LinkChange(int cause);

    // Appends an alternative line setting tried in turn while the link does
    // not come up (the text begins with the speed in decimal).
    void AddCommsSettings(const char* CommsStr);

    // True when the engine reports the link requested and up at least once.
    bool Connected() const;

    TKMTLink(const TKMTLink&) = delete;
    TKMTLink& operator=(const TKMTLink&) = delete;

private:
    enum class Phase { Idle, Sending, Waiting };
    enum class WaitEnd { Response, Cancelled, LinkChanged, TimedOut, LateTaken };
    // Why the link is down, from the last link change: the reader reset it
    // (it comes back within a few link time-outs: calls wait for it), or it
    // was lost (the reader stopped answering enquiries, or its port went
    // away: calls end at once until it is up again).
    enum class LinkLoss { None, Reset, Lost };
    enum class Sent { Whole, Refused };

    // The codes of requests that timed out after they were sent whole,
    // oldest first (AccessMutex). See kMax for the bound.
    class TLateAnswers {
    public:
        // 64: more requests than the queues between us and the reader can
        // hold (the reader's receive queue, at most 31 packets on a link
        // like ours, the request it works on, and our transmit queue, at
        // most 29; a request beyond those is refused and never counts as
        // sent). The reader works in order, so were the oldest of 64 still
        // queued, all 64 would be: it was dropped without an answer, and
        // forgetting it for a 65th loses nothing.
        static constexpr int kMax = 64;
        void push(BYTE code);
        // True when a packet of this code answers one of them: that one
        // and every older one (which the reader, answering in order,
        // passed over) are forgotten.
        bool takeAnswer(BYTE code);
        void clear() { count = 0; }
        bool owes(BYTE code) const { return first(code) >= 0; }
        // Position of the oldest owed request of this code, -1 when none.
        int first(BYTE code) const;

    private:
        BYTE codes[kMax] = {};
        int count = 0;
    };

    int AwaitTurn(uint64_t Ticket, int64_t Deadline);
    int Exchange(uint64_t Ticket, const BYTE* Request, short ReqLen, BYTE* Response,
                 int64_t Deadline, int* RespLen);
    void BeginExchange(BYTE Code);
    void PassTurn(uint64_t Ticket);
    void CancelCalls();
    Sent SendRequest(const BYTE* Request, int ReqLen);
    int RefusedCode(BYTE Code);
    int LinkChangedCode(BYTE Code);
    const BYTE* PickProbe(BYTE Code, int& ProbeLen) const;
    int PassBarrier(uint64_t Ticket, BYTE Code, int64_t Deadline);
    int AwaitResponse(uint64_t Ticket, int64_t Deadline, Sent SentAs, BYTE* Response, int* RespLen);
    void Trace(const char* format, ...);
    WaitEnd AwaitLinkUp(uint64_t Ticket, int64_t Deadline);
    WaitEnd WaitForWakeUp(uint64_t Ticket, int64_t Deadline);
    int TakeResponse(BYTE* Response, int* RespLen);
    unsigned SyncLinkEpoch();
    void ResetReassembly();
    bool RoomFor(int len);
    void StoreFinalPart(const BYTE* Buf, int len);
    void StoreChainPart(const BYTE* Buf, int len);

    TKMTProtocol* KMTProtocol1;
    bool SupportPacketChain;

    os::Mutex LinkMutex;
    os::CondVar LinkSetupOK;
    std::atomic<bool> Linked{false};

    // ---- the exchange (AccessMutex)
    os::Mutex AccessMutex;
    os::CondVar ExchangeFree;  // the exchange went idle, or calls were cancelled
    Phase ExchangePhase = Phase::Idle;
    uint64_t NextTicket = 0;  // drawn by every call in its turn
    uint64_t NowServing = 0;  // the ticket that may take the idle exchange
    bool Closing = false;     // a last exchange began; cleared by CloseLink
    BYTE SendCode = 0;        // the code of the request being served
    unsigned SendEpoch = 0;   // the link epoch the request was sent in
    TLateAnswers LateAnswers;
    unsigned LateEpoch = 0;           // the link epoch LateAnswers belong to
    std::unique_ptr<BYTE[]> RecvBuf;  // kRecvBufSize bytes, on its own
    int RecvLen = 0;
    int RecvOffset = 0;
    bool RecvOverflow = false;

    // ---- the wake-up of the waiting caller (WakeMutex, innermost: no lock
    // is taken while it is held). The link-change upcall runs under the
    // engine's protoMutex and may not take AccessMutex (a caller holds
    // AccessMutex while it writes, and writing takes protoMutex), so the
    // caller waits on a condition of this small lock instead, which every
    // side may take last: the upcall (protoMutex -> WakeMutex), the delivery
    // thread and a close (AccessMutex -> WakeMutex). The caller releases
    // AccessMutex before it takes WakeMutex, and every condition it waits
    // for is changed under WakeMutex, so no wake-up is lost between its
    // check and its wait.
    os::Mutex WakeMutex;
    os::CondVar WakeUp;
    bool ResponseReady = false;                  // written under AccessMutex and WakeMutex
    bool LateTaken = false;                      // a late answer was taken (both locks)
    std::atomic<LinkLoss> Loss{LinkLoss::None};  // set by the link-change upcall
    uint64_t CancelBelow = 0;                    // tickets below it are cancelled (both locks)
    unsigned LinkEpoch = 0;                      // link losses and resets so far (WakeMutex)
};

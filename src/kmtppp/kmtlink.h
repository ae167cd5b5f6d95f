// TKMTLink: the synchronous link client on top of the protocol engine.
//
// Owns one TKMTProtocol facade (and through it one engine). Turns the packet
// service into "send one request record, wait for its response record":
// opens the link with a bounded connect wait, serialises exchanges with
// AccessMutex, splits requests longer than one packet into a chain and
// reassembles chained responses. The two upcalls run on the engine's threads:
// KMTProtocol1RxDataPacket on the delivery thread, KMTProtocol1LinkChange on
// whichever thread drives the state machine (with protoMutex held). A
// derived class that extends the upcalls closes the link in its own
// destructor, so no upcall reaches it while its members are destroyed.
#pragma once

#include <atomic>
#include <cstdint>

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

    explicit TKMTLink(bool PacketChain);
    virtual ~TKMTLink();

    // Opens the serial line and waits up to 4 s for the link to come up.
    // 0 connected (or already connected); 253 no link in time, or (at once)
    // a device that is no serial line; 254 (at once) the port is occupied;
    // a port that cannot be opened at all gives 253 on POSIX builds and 254
    // on Windows builds, at once.
    virtual int OpenLink(const char* comPort, const os::LineSettings& settings);
    // Takes the link down; a call waiting for its response ends with 253.
    virtual int CloseLink();
    virtual void ForceCloseLink();
    // One exchange: 253 not connected (or closed while the call waited), 252
    // no complete response in time, 0 for
    // the 0x2C request, else the second byte (status) of the response, which
    // has been copied to Response (room for 8192 bytes). When RespLen is given
    // it receives the number of response bytes actually received, so callers
    // never decode bytes the reader did not send.
    virtual int LinkAPI(const BYTE* Request, short ReqLen, BYTE* Response, int TimeOut,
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
    bool SendRequest(const BYTE* Request, int ReqLen);
    void AwaitLateAnswer(BYTE Code, int TimeOut);
    bool TakeLateAnswer(const BYTE* Buf);
    int AwaitResponse(BYTE* Response, int TimeOut, int* RespLen);
    void StoreFinalPart(const BYTE* Buf, int len);
    void StoreChainPart(const BYTE* Buf, int len);

    TKMTProtocol* KMTProtocol1;
    bool SupportPacketChain;

    os::Mutex LinkMutex;
    os::CondVar LinkSetupOK;
    std::atomic<bool> Linked{false};

    os::Mutex AccessMutex;
    os::CondVar ResponseOK;
    // An exchange owns the link from sending its request to taking its
    // response. AccessMutex is released while a caller waits for its
    // response, so a second caller waits here for its turn instead of
    // resetting the first caller's wait and taking its response.
    bool ExchangeBusy = false;
    os::CondVar ExchangeFree;
    const BYTE* SendBuf = nullptr;
    bool ResponseReady = false;
    BYTE RecvBuf[kRecvBufSize];
    int RecvLen = 0;
    int RecvOffset = 0;
    bool RecvOverflow = false;
    // A request that timed out after it was sent whole is still answered by
    // the reader, which answers in order: that late answer, and the chain
    // parts before it, are dropped when they come, and a request of the same
    // code waits for it (at most its own time-out) instead of taking it for
    // its own. Cleared when the link is lost (the queues go) or when the
    // reader answers a later request.
    std::atomic<bool> LatePending{false};
    BYTE LateCode = 0;
};

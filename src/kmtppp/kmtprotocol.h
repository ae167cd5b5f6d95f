// The protocol engine of one serial link and its facade.
//
// TKMTCustomProtocol owns everything one link needs to run: the state of the
// frame codec (rxstate/txstate) and of the link state machine (vprotocol),
// the link timer (timer), the serial port with its receive thread (vcomport),
// the trace log (tlogcomm) and the delivery thread, which takes accepted
// packets from the state machine and passes them up. Its protocol fields are
// public because the protocol layers are free functions over the engine, as
// the layers have always been written.
//
// TKMTProtocol is the small facade the link client (TKMTLink) owns: it
// creates the engine, keeps the trace settings and turns the engine's two
// upcalls (packet arrived, link changed) into the client's virtual calls.
//
// Threads and locks: callers write through TKMTProtocol::Write; the receive
// thread feeds bytes and drives the state machine; the process-wide tick
// thread drives the link timer; the delivery thread hands packets upward.
// Lock order: the client's AccessMutex -> protoMutex -> buffMutex and
// timerMutex; the timer list lock -> protoMutex; protoMutex -> the client's
// LinkMutex (link-change upcall); the trace locks innermost.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "../incl/ctypes.h"
#include "../platform/os.h"
#include "rxstate.h"
#include "siosys.h"
#include "tlogcomm.h"
#include "vcomport.h"
#include "vprotocol.h"

class EmbTimer;
class TKMTLink;
class TKMTProtocol;
class VComPort;

class TKMTCustomProtocol {
public:
    explicit TKMTCustomProtocol(TKMTProtocol* Owner);
    ~TKMTCustomProtocol();
    TKMTCustomProtocol(const TKMTCustomProtocol&) = delete;
    TKMTCustomProtocol& operator=(const TKMTCustomProtocol&) = delete;

    // true: open the trace log if requested, (re)start the state machine,
    // which opens the port, and start the delivery thread once. Returns at
    // once; the link comes up later (LinkChange(0)).
    // false: close the port, stop the link timer, close the trace log.
    void SetConnect(bool request);
    bool Connected() const { return connected.load(); }
    void ShutdownCom();
    // Link-change report of the state machine (protoMutex held).
    void LinkChange(int cause);
    void SynchLinkChange();
    // One delivery: takes a packet and passes it to the facade.
    void SynchRxDataPacket();
    // Input is waiting: drain the port into the trace and the receiver.
    void OnRxCh(int Count);
    // One chunk of input through the trace and the frame receiver, byte by
    // byte; the trace is written per chunk and per frame, and skipped
    // entirely while frame lines are off.
    void ReceiveChunk(const BYTE* Buf, int Count);
    // The port's device hung up (receive thread): the link is lost at once,
    // so calls end at once instead of waiting for enquiries to run out.
    void OnLineLost();
    // The port's device hung up and was opened again (receive thread): the
    // reader behind it starts afresh, so the link does too; it is reported
    // as a reset, since the link comes up again within a few time-outs.
    void OnLineReopened();
    // One more line setting tried while the link does not come up; the text
    // begins with the speed in decimal (POSIX ports use its speed code,
    // Windows ports the text).
    void AddCommsSettings(const char* CommsStr);

    // Engines alive in the process, and whether the tick thread exists.
    static int LiveEngines();
    static bool TickThreadRunning();
    // Gives back the lock of the two counts above. Only for the library's
    // unload hook, once no engine exists and none can be made.
    static void ReleaseDLLTimerLock();

    // ---- frame receiver (receive thread only; other threads ask for a
    // restart through rxInitPending, applied before the next byte)
    std::atomic<bool> rxInitPending{false};
    RSTATE rstate = RstateStx;
    WORD rdle = 0;
    WORD reccnt = 0;
    WORD reclen = 0;
    BYTE reccks = 0;
    BYTE recdat[PROT_BUFSIZE] = {};
    // The port's speed epoch noted before the read of the bytes being fed
    // (VComPort::SpeedEpoch).
    unsigned rxEpoch = 0;
    // ---- frame transmitter (protoMutex)
    BYTE txchs = 0;

    // ---- link state machine (protoMutex)
    STATEHANDLER state = nullptr;
    BUFFER buffers[PROT_NBUFFERS] = {};
    LIST freebuf = {};
    LIST txqueue = {};
    LIST rxqueue = {};
    BUFFER* lastb = nullptr;
    WORD tx_seq = 0;
    WORD rx_seq = 1;
    WORD enq_fl = 0;
    WORD enq_ct = 0;
    WORD atuser = PROT_ATUSER_DOWN;
    WORD timer = 0;
    WORD TOCount = 0;
    std::atomic<WORD> ComStat{CAUSE_LINKLOST};
    LINKCHANGECALLBACK callbck = nullptr;
    bool AutoBaud = false;
    std::vector<os::LineSettings> CommsSettings;
    size_t cPos = 0;
    // The line speeds (baud) the port has run at since the link was last
    // up, in the order tried: each is traced once, and an open that fails
    // names them (SpeedsTriedText).
    std::vector<int> SpeedsTried;
    void NoteSpeedTried();

    // ---- link timer (timerMutex)
    WORD timer_id = 0;
    WORD count = 0;

    // ---- engine
    std::atomic<bool> connected{false};
    int icause = CAUSE_LINKLOST;
    std::atomic<bool> mRun{true};
    TKMTProtocol* owner;
    VComPort* ComPort;
    std::string PortName;       // whole, however long (a network port's URL)
    os::LineSettings baudRate;  // the line settings of the next open
    TLogComm LogComm;

    // The synchronisation objects live as long as the engine; SEM_inited
    // records that the state machine has been started (ProtocolInit ran).
    std::atomic<bool> SEM_inited{false};
    os::Semaphore SEM_RecvPacket{0};
    os::Mutex protoMutex;
    os::Mutex buffMutex;
    os::Mutex timerMutex;

    static int ObjectCount;
    static EmbTimer* DLLTimer;

private:
    static void DeliveryMain(void* self);
    void Run();
    static void AttachDLLTimer();
    static void DetachDLLTimer(bool ForceExit);
    static void ResumeDLLTimer();

    os::Thread worker;
    bool workerStarted = false;
};

class TKMTProtocol {
public:
    explicit TKMTProtocol(TKMTLink* Owner);
    ~TKMTProtocol();
    TKMTProtocol(const TKMTProtocol&) = delete;
    TKMTProtocol& operator=(const TKMTProtocol&) = delete;

    bool GetConnect() const;
    // Ignored when the request equals the current state, so a disconnect
    // is ignored while the link has never come up.
    void SetConnect(bool request);
    // -1 not connected, 1 queued, 0 refused.
    int Write(const BYTE* Buf, int len);
    // Several packets (one chained record) queued whole or not at all:
    // -1 not connected, 1 queued, 0 refused.
    int WriteAll(const BYTE* const* Packets, const int* Lengths, int Count);
    void RxDataPacket(const BYTE* Buf, int len);
    void LinkChange(int cause);
    void SetComPort(const char* PortName, const os::LineSettings& settings);
    void AddCommsSettings(const char* CommsStr);
    // Why the port's last open failed (see VComPort::OpenFault).
    PortFault OpenFault() const;
    // "at 115200, 9600 baud on /dev/ttyS0": the speeds tried since the link
    // was last up and the device, for the reason line of a failed open.
    std::string SpeedsTriedText() const;

    void SetLogLevel(int loglevel) { FLogLevel = loglevel; }
    void SetLogFileName(const char* logfile);
    void SetExitMode(bool ForceExit) { FForceExit = ForceExit; }
    void FlushLog();
    void SetLogFileOn(bool LogOn);
    void LogMessage(const char* message);
    void PreLogMsg(const char* message);

    // Read by the engine when it connects.
    std::atomic<bool> FLogOn{false};
    std::atomic<int> FLogLevel{0};
    std::string FLogfile;
    std::atomic<bool> FForceExit{false};
    std::vector<std::string> premessages;  // written in order right after the trace opens
    os::Mutex settingsLock;                // guards FLogfile and premessages

    TKMTCustomProtocol* ProtocolWorkObj;
    TKMTLink* owner;
};

// Opens the engine's port (with its line settings) and clears the trace
// log's pending frame markers.
void SIO_Init(TKMTCustomProtocol* KMTPObj);
// The link-change callback every engine gives its state machine.
void CommsCallback(TKMTCustomProtocol* KMTPObj, int Cause);
// The delivery thread's last act: the state machine is no longer started.
void MarkProtocolStopped(TKMTCustomProtocol* KMTPObj);

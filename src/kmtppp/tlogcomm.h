// TLogComm: one link's communication trace file. Time-stamped event lines
// (level 1 and above) and one line per frame sent and received (level 2 and
// above), identical consecutive messages written once.
//
// Written from the caller's thread (messages), the threads running the link
// state machine ("Send" lines), the receive thread ("Recv" lines, and the
// received bytes through RecvTrace) and the delivery thread. Each log
// serialises its own work with its own lock; the process-wide trace lock is
// taken inside it for the write and flush only, so several links can share
// one file with whole lines. Both locks are innermost: nothing else is
// locked while either is held. Both are light locks (user mode on Windows):
// the receive path takes the log's lock once per chunk of input while frame
// lines are traced, and not at all otherwise (RecvTraceOn, RecvLineDue).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../incl/ctypes.h"
#include "../platform/os.h"

class TLogComm {
public:
    static constexpr int kTextSize = 1025;  // message and frame-line buffers
    static constexpr int kMaxText = 1023;   // longest frame line
    static constexpr int kRawSize = 1024;   // raw bytes kept per frame line

    TLogComm();
    ~TLogComm();
    TLogComm(const TLogComm&) = delete;
    TLogComm& operator=(const TLogComm&) = delete;

    // Opens (appends to) the file and sets the level; the same name again
    // keeps the file and only changes the level.
    void Open(const char* LogFileName, int level);
    void Close();
    void Flush();
    bool IsOpen();

    // One event line from a printf format. Complete texts go through
    // TraceEvent("%s", text) so they are never read as a format.
    void TraceEvent(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    // A whole frame as written to the port; its "Send" line when SendPak.
    void SendTracePacket(const BYTE* OutBuf, int OutCnt, bool SendPak);
    // One received byte; completes a "Recv" line after EndRecvPak(true).
    void RecvTrace(BYTE InChar);
    // Received bytes in arrival order, under one take of the lock. When a
    // good checksum was marked (EndRecvPak(true)) before the last of them
    // arrived, that last byte completes the "Recv" line, as RecvTrace of
    // each byte in turn would have done.
    void RecvTrace(const BYTE* InChars, int Count);
    // Received bytes stored for the next "Recv" line; they complete none,
    // since a checksum marked while they were decoded waits for the byte
    // after them.
    void RecvStore(const BYTE* InChars, int Count);
    // The frame receiver's marks: EndRecvPak(true) at a good checksum, both
    // cleared when the port opens. Lock-free: the receiver marks every good
    // frame, traced or not.
    void EndRecvPak(bool RecvPak);
    void EndSendPak(bool SendPak);
    // Whether received bytes are traced at all (a file open at level 2 or
    // above); when not, the receive path skips the log. A lock-free read.
    bool RecvTraceOn() const { return recvTraceOn.load(std::memory_order_relaxed); }
    // A checksum is marked: the next received byte completes the line.
    bool RecvLineDue() const { return RecvPakTrace.load(std::memory_order_relaxed); }
    // How often the log's lock was taken: what tracing costs the receive path.
    uint64_t LockTakes() const { return lockTakes.load(std::memory_order_relaxed); }

private:
    // Takes the log's lock and counts the take.
    class Hold {
    public:
        explicit Hold(TLogComm& log) : lock_(log.logLock) {
            log.lockTakes.fetch_add(1, std::memory_order_relaxed);
        }

    private:
        os::LightLock lock_;
    };

    void UpdateRecvTraceOn();
    void StoreLocked(const BYTE* InChars, int Count);
    void OpenLocked(const char* LogFileName, int level);
    void CloseLocked();
    void EventLocked(const char* message);
    // One frame line: Direction 1 "Send(%02d):", any other "Recv(%02d):".
    void ComIOLocked(int Direction, int CharsToTrace, const BYTE* Packet);
    void TraceASCIIText(int wCharCount, const BYTE* Packet, int keyFrom, int keyTo);

    os::LightMutex logLock;
    std::atomic<uint64_t> lockTakes{0};
    std::atomic<bool> recvTraceOn{false};
    std::string aLogFileName;
    FILE* fLogFileHandle = nullptr;
    int TraceLevel = 0;
    bool SendPakTrace = false;
    int SendTracePtr = 0;
    std::atomic<bool> RecvPakTrace{false};
    int RecvTracePtr = 0;
    char PrevTrcMsg[kTextSize] = {};
    char TraceText[kTextSize] = {};
    BYTE SendTraceBuf[kTextSize] = {};
    BYTE RecvTraceBuf[kTextSize] = {};
    char ASCIIText[kTextSize] = {};
    int asciiLen = 0;
    bool AutoFlush = true;
};

// The process-wide trace lock: created by the library's load hook; safe to
// use without it (created on first use).
void TLogComInit();
void TlogCommEnd();
// Gives the trace lock back. Only for the library's unload hook, once no
// trace log exists and none can be made.
void TlogCommRelease();

// The communication trace log (see tlogcomm.h). Lines are built in fixed
// buffers of the log object, so tracing a frame allocates nothing.
#include "tlogcomm.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "Secret.h"
#include "siosys.h"

namespace {

// The process-wide trace lock. Created once and kept as long as the library
// is loaded: a link thread that still writes while the process ends must not
// meet a destroyed lock. The unload hook gives it back once nothing of the
// library runs any more (TlogCommRelease).
os::LightMutex*& TraceLockSlot() {
    static os::LightMutex* lock = new os::LightMutex;
    return lock;
}

os::LightMutex& TraceLock() { return *TraceLockSlot(); }

std::atomic<bool> mutexInit{false};

constexpr BYTE kKeyRequestRead = 0x91;   // block read request
constexpr BYTE kKeyRequestWrite = 0x92;  // block write request
constexpr int kKeyFirst = 2;             // payload index of the six-byte sector key
constexpr int kKeyLast = 7;

// Sector keys are secrets and trace files get mailed around, so they must
// never reach a trace file. The block requests 0x91 and 0x92 carry the key
// in their record bytes 2..7; this finds the wire bytes of that field in a
// sent data frame (each value byte with the DLE that stuffs it) so that the
// "Send" line can print "** " for them. It is the only place where the link
// layer knows what a record means. Returns false when the frame is not such
// a request; otherwise [from, to) are the wire indices to hide.
bool KeyFieldOnWire(const BYTE* frame, int n, int& from, int& to) {
    int i = 1;  // after STX
    // Reads one stuffed value; start is the index of its first wire byte.
    auto next = [&](int& start) -> int {
        if (i >= n) return -1;
        start = i;
        if (frame[i] == SIO_DLE && ++i >= n) return -1;
        return frame[i++];
    };
    if (n < 1 || frame[0] != SIO_STX) return false;
    int start = 0;
    int len = next(start);
    int ctrl = next(start);
    if (len < 2 || ctrl < 0 || (ctrl & 0xC0) != 0x00) return false;  // data frames only
    int payload = len - 1;
    int code = next(start);
    if (code != kKeyRequestRead && code != kKeyRequestWrite) return false;
    from = -1;
    to = -1;
    for (int k = 1; k <= kKeyLast && k < payload; ++k) {
        if (next(start) < 0) break;
        if (k < kKeyFirst) continue;
        if (from < 0) from = start;
        to = i;
    }
    return from >= 0;
}

}  // namespace

void TLogComInit() {
    TraceLock();
    mutexInit = true;
}

void TlogCommEnd() { mutexInit = false; }

void TlogCommRelease() {
    delete TraceLockSlot();
    TraceLockSlot() = nullptr;
}

TLogComm::TLogComm() = default;

TLogComm::~TLogComm() {
    Hold hold(*this);
    if (fLogFileHandle != nullptr) CloseLocked();
}

void TLogComm::Open(const char* LogFileName, int level) {
    Hold hold(*this);
    // While received bytes were not traced, the receive path left the
    // checksum mark alone; a line begins afresh now.
    if (!recvTraceOn.load(std::memory_order_relaxed)) RecvPakTrace = false;
    OpenLocked(LogFileName, level);
    UpdateRecvTraceOn();
}

void TLogComm::UpdateRecvTraceOn() {
    recvTraceOn.store(fLogFileHandle != nullptr && TraceLevel >= 2, std::memory_order_relaxed);
}

void TLogComm::OpenLocked(const char* LogFileName, int level) {
    TraceLevel = level;
    PrevTrcMsg[0] = '\0';
    SendTracePtr = 0;
    RecvTracePtr = 0;
    if (LogFileName == nullptr) return;
    if (fLogFileHandle != nullptr && aLogFileName == LogFileName) return;
    if (fLogFileHandle != nullptr) CloseLocked();
    FILE* f = os::openAppendNoInherit(LogFileName);  // not inherited by child processes
    if (f == nullptr) return;  // tracing stays off; it never disturbs the link
    fLogFileHandle = f;
    aLogFileName = LogFileName;
    snprintf(TraceText, sizeof TraceText, "Logfile:%s Opened For Trace", LogFileName);
    EventLocked(TraceText);
}

void TLogComm::Close() {
    Hold hold(*this);
    CloseLocked();
    UpdateRecvTraceOn();
}

void TLogComm::CloseLocked() {
    EventLocked("Trace To File is OFF");
    if (fLogFileHandle != nullptr) {
        fclose(fLogFileHandle);
        fLogFileHandle = nullptr;
    }
}

void TLogComm::Flush() {
    Hold hold(*this);
    if (fLogFileHandle != nullptr) fflush(fLogFileHandle);
}

bool TLogComm::IsOpen() {
    Hold hold(*this);
    return fLogFileHandle != nullptr;
}

void TLogComm::TraceEvent(const char* format, ...) {
    Hold hold(*this);
    if (fLogFileHandle == nullptr || TraceLevel == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(TraceText, sizeof TraceText, format, args);
    va_end(args);
    EventLocked(TraceText);
}

void TLogComm::EventLocked(const char* message) {
    if (fLogFileHandle == nullptr || TraceLevel == 0) return;
    if (strncmp(message, PrevTrcMsg, kTextSize - 1) == 0) return;  // written just before
    snprintf(PrevTrcMsg, sizeof PrevTrcMsg, "%s", message);

    os::LocalTime t = os::localTime();
    char line[kTextSize + 40];
    int n = snprintf(line, sizeof line, "%02d/%02d/%02d %02d:%02d:%02d.%03d %s\r\n", t.day, t.month,
                     t.year % 100, t.hour, t.minute, t.second, t.millisecond, PrevTrcMsg);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof line)) n = static_cast<int>(sizeof line) - 1;

    os::LightLock write(TraceLock());
    fwrite(line, 1, static_cast<size_t>(n), fLogFileHandle);
    if (AutoFlush) fflush(fLogFileHandle);
}

void TLogComm::ComIOLocked(int Direction, int CharsToTrace, const BYTE* Packet) {
    if (fLogFileHandle == nullptr || TraceLevel < 2) return;
    asciiLen = snprintf(ASCIIText, sizeof ASCIIText,
                        Direction == 1 ? "Send(%02d):" : "Recv(%02d):", CharsToTrace);
    int keyFrom = -1;
    int keyTo = -1;
    if (Direction == 1) {
        int n = CharsToTrace < kRawSize ? CharsToTrace : kRawSize;
        if (!KeyFieldOnWire(Packet, n, keyFrom, keyTo)) keyFrom = keyTo = -1;
    }
    TraceASCIIText(CharsToTrace, Packet, keyFrom, keyTo);
    EventLocked(ASCIIText);
}

void TLogComm::TraceASCIIText(int wCharCount, const BYTE* Packet, int keyFrom, int keyTo) {
    for (int i = 0; i < wCharCount; ++i) {
        BYTE b = Packet[i % kRawSize];
        char token[8];
        if (i >= keyFrom && i < keyTo) {
            snprintf(token, sizeof token, "** ");
        } else if (i == 0 && b == SIO_STX) {
            snprintf(token, sizeof token, "<STX> ");
        } else if (b == SIO_DLE) {
            snprintf(token, sizeof token, "<DLE> ");
        } else if (i == wCharCount - 1 && b == SIO_ETX) {
            snprintf(token, sizeof token, "<ETX>");
        } else {
            snprintf(token, sizeof token, "%02X ", b);
        }
        int tokenLen = static_cast<int>(strlen(token));
        if (asciiLen + tokenLen > kMaxText) break;  // the line ends with the last token that fits
        memcpy(ASCIIText + asciiLen, token, static_cast<size_t>(tokenLen) + 1);
        asciiLen += tokenLen;
    }
}

void TLogComm::SendTracePacket(const BYTE* OutBuf, int OutCnt, bool SendPak) {
    Hold hold(*this);
    for (int i = 0; i < OutCnt; ++i) SendTraceBuf[i % kRawSize] = OutBuf[i];
    SendTracePtr = OutCnt;
    SendPakTrace = SendPak;
    if (SendPakTrace) ComIOLocked(1, SendTracePtr, SendTraceBuf);
    // The frame may hold a key (Secret.h).
    if (OutCnt > 0) SecureWipe(SendTraceBuf, static_cast<size_t>(std::min(OutCnt, kRawSize)));
    SendTracePtr = 0;
    SendPakTrace = false;
}

void TLogComm::RecvTrace(BYTE InChar) { RecvTrace(&InChar, 1); }

void TLogComm::RecvTrace(const BYTE* InChars, int Count) {
    if (Count <= 0) return;
    Hold hold(*this);
    StoreLocked(InChars, Count);
    if (!RecvPakTrace.load(std::memory_order_relaxed)) return;
    ComIOLocked(0, RecvTracePtr, RecvTraceBuf);
    RecvPakTrace = false;
    RecvTracePtr = 0;
}

void TLogComm::RecvStore(const BYTE* InChars, int Count) {
    if (Count <= 0) return;
    Hold hold(*this);
    StoreLocked(InChars, Count);
}

void TLogComm::StoreLocked(const BYTE* InChars, int Count) {
    for (int i = 0; i < Count; ++i) {
        RecvTraceBuf[RecvTracePtr % kRawSize] = InChars[i];
        // Endless noise must not overflow the count; the bytes are diagnostic.
        if (++RecvTracePtr >= (1 << 30)) RecvTracePtr = kRawSize;
    }
}

void TLogComm::EndRecvPak(bool RecvPak) { RecvPakTrace.store(RecvPak, std::memory_order_relaxed); }

void TLogComm::EndSendPak(bool SendPak) {
    Hold hold(*this);
    SendPakTrace = SendPak;
}

// Fuzzes the link state machine with any sequence of its three events and
// of the packet calls around it, on an engine whose port is not open (its
// frames are encoded and traced, level 2 to nowhere, and go nowhere) and
// which no tick reaches: every time-out comes from the input.
//
// Input, repeated: an operation byte and its arguments:
//   0 TransmitPacket: length byte (0 and 255 are refused lengths), pattern
//   1 time-out of the running timer
//   2 time-out with any id (2 bytes)
//   3 frame received: control byte, payload length byte, payload
//   4 ReceivePacket into a buffer of exactly 254 bytes
//   5 a bare TOK_PROT_TX step
//   6 restart (disconnect and connect again)
// Checked after every step: each of the 32 buffers is in exactly one place
// (free, to send, unacknowledged, received); the lists are well formed; the
// count of buffers held by user traffic matches them while connected and is
// 31 with every queue empty while not; sequence numbers are bits; at most 20
// enquiries; link status and state agree; causes are 0, 1 or 2 and a cause 0
// is reported exactly when the machine becomes connected.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "byte_stream.h"
#include "kmtppp/kmtprotocol.h"
#include "kmtppp/timer.h"
#include "kmtppp/vprotocol.h"

namespace tollrdr::fuzz {
namespace {

std::vector<int>& causes() {
    static std::vector<int> list;
    return list;
}
void RecordCause(TKMTCustomProtocol*, int cause) { causes().push_back(cause); }

TKMTCustomProtocol& engine() {
    static TKMTCustomProtocol* e = [] {
        auto* p = new TKMTCustomProtocol(nullptr);
        UnRegisterTimer(p);
        // A device that does not exist: the port stays closed.
        p->PortName = "tollrdr-fuzz/no-such-port";
        p->LogComm.Open("/dev/null", 2);
        ProtocolInit(p, RecordCause);
        return p;
    }();
    return *e;
}

void fail(const char* /*why*/) { std::abort(); }

// Counts a list's buffers, checking each is a distinct member of the pool.
int walk(const TKMTCustomProtocol& e, const LIST& list, std::set<const BUFFER*>& seen,
         bool checkLen) {
    int n = 0;
    const BUFFER* last = nullptr;
    for (const BUFFER* b = list.head; b != nullptr; b = b->next) {
        if (b < e.buffers || b >= e.buffers + PROT_NBUFFERS) fail("buffer outside the pool");
        if (!seen.insert(b).second) fail("buffer in two places or a cycle");
        if (checkLen && b->len > PROT_MAXPACKET) fail("packet too long");
        last = b;
        ++n;
    }
    if (last != list.tail) fail("tail is not the last buffer");
    return n;
}

void checkInvariants(const TKMTCustomProtocol& e) {
    std::set<const BUFFER*> seen;
    const int free = walk(e, e.freebuf, seen, false);
    const int tx = walk(e, e.txqueue, seen, true);
    const int rx = walk(e, e.rxqueue, seen, true);
    const bool up = e.state == StateConnected;
    // The unacknowledged frame exists only while connected: a restart leaves
    // the old pointer behind, unused until the connection resets it.
    int held = 0;
    if (up && e.lastb != nullptr) {
        if (!seen.insert(e.lastb).second) fail("the unacknowledged frame is also queued");
        held = 1;
    }
    if (free + tx + rx + held != PROT_NBUFFERS) fail("a buffer was lost");
    if (e.tx_seq > 1 || e.rx_seq > 1) fail("sequence number is not a bit");
    if (e.enq_ct > PROT_ENQLIMIT) fail("more enquiries than the limit");
    if (!up && e.state != StateReset && e.state != StateSync) fail("unknown state");
    if (up) {
        if (e.ComStat.load() != CAUSE_LINKUP) fail("connected but status not 0");
        if (e.atuser != tx + rx + held) fail("user buffer count is off");
        if (e.atuser > PROT_NBUFFERS) fail("user buffer count too high");
    } else {
        if (e.ComStat.load() == CAUSE_LINKUP) fail("not connected but status 0");
        if (e.atuser != PROT_ATUSER_DOWN) fail("not connected but buffers held");
        if (tx + rx + held != 0) fail("not connected but packets queued");
    }
}

// Takes the posts of accepted packets, so the count never grows without end.
void drainPosts(TKMTCustomProtocol& e) {
    while (e.SEM_RecvPacket.waitUntil(0)) {
    }
}

void step(TKMTCustomProtocol& e, ByteStream& in) {
    const bool wasUp = e.state == StateConnected;
    const size_t causesBefore = causes().size();
    switch (in.byte() % 7) {
        case 0: {
            const int len = in.byte();
            BYTE data[256];
            for (int i = 0; i < len; ++i) data[i] = static_cast<BYTE>(i ^ 0x5A);
            const int queued = TransmitPacket(&e, data, len);
            if (queued && (len < 1 || len > PROT_MAXPACKET)) fail("refused length queued");
            break;
        }
        case 1:
            ProtocolSM(&e, TOK_TIMER_EXP, e.timer, nullptr);
            break;
        case 2:
            ProtocolSM(&e, TOK_TIMER_EXP, in.u16(), nullptr);
            break;
        case 3: {
            Bytes frame{in.byte()};
            const Bytes payload = in.bytes(in.byte() % (PROT_MAXPACKET + 1));
            frame.insert(frame.end(), payload.begin(), payload.end());
            ProtocolSM(&e, TOK_SERIAL_RX, static_cast<WORD>(frame.size()), frame.data());
            break;
        }
        case 4: {
            // Exactly what the delivery thread provides.
            auto* buf = new BYTE[PROT_MAXPACKET];
            const int len = ReceivePacket(&e, buf);
            delete[] buf;
            if (len < 0 || len > PROT_MAXPACKET) fail("delivered length out of range");
            drainPosts(e);
            break;
        }
        case 5:
            ProtocolSM(&e, TOK_PROT_TX, 0, nullptr);
            break;
        default:
            Protocol2Init(&e);
            break;
    }
    checkInvariants(e);
    const bool isUp = e.state == StateConnected;
    for (size_t i = causesBefore; i < causes().size(); ++i) {
        if (causes()[i] < 0 || causes()[i] > 2) fail("unknown cause");
    }
    const bool reportedUp = causes().size() > causesBefore && causes().back() == CAUSE_LINKUP;
    if (!wasUp && isUp && !reportedUp) fail("came up without reporting it");
    if (reportedUp && !isUp) fail("reported up but is not");
}

}  // namespace
}  // namespace tollrdr::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tollrdr::fuzz;
    TKMTCustomProtocol& e = engine();
    Protocol2Init(&e);  // every input starts from a fresh handshake
    causes().clear();
    ByteStream in(data, size);
    while (!in.empty()) step(e, in);
    drainPosts(e);
    return 0;
}

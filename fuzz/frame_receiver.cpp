// Fuzzes the frame receiver (SIO_RxInterrupt), as the receive thread feeds
// it: each byte first into the trace (level 2, written nowhere), then into
// the receiver. The frames it delivers are recorded in place of the state
// machine.
//
// Input: a noise length (2 bytes), that many noise bytes, a flag byte (bit 0:
// a byte with a line error follows the noise), then frames, each a control
// byte, a length byte and the payload. The frames are encoded with the
// simulator's own codec and fed after the noise. Checked: whatever the noise
// left behind, every frame after the first is delivered exactly, in order;
// the first one too after a line error (which resets the receiver); nothing
// else is delivered once the frames begin.
#include <cstdlib>
#include <mutex>
#include <vector>

#include "byte_stream.h"
#include "kmtppp/kmtprotocol.h"
#include "kmtppp/rxstate.h"
#include "kmtppp/timer.h"
#include "tollrdr_sim/frame_codec.h"

namespace tollrdr::fuzz {
namespace {

std::vector<Bytes>& delivered() {
    static std::vector<Bytes> frames;
    return frames;
}

// Stands in for the link state machine: keeps every delivered frame.
void Record(TKMTCustomProtocol*, EVENT event, WORD len, const BYTE* data) {
    if (event != TOK_SERIAL_RX) std::abort();
    if (len < 1 || len > 255 || data == nullptr) std::abort();
    delivered().emplace_back(data, data + len);
}

TKMTCustomProtocol& engine() {
    static TKMTCustomProtocol* e = [] {
        auto* p = new TKMTCustomProtocol(nullptr);
        UnRegisterTimer(p);  // no tick reaches it; the receiver alone is driven
        p->state = Record;
        p->LogComm.Open("/dev/null", 2);
        return p;
    }();
    return *e;
}

void feed(TKMTCustomProtocol& e, uint8_t byte, int error = 0) {
    e.LogComm.RecvTrace(byte);
    SIO_RxInterrupt(&e, byte, error);
}

}  // namespace
}  // namespace tollrdr::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tollrdr::fuzz;
    TKMTCustomProtocol& e = engine();
    ReceiverInit(&e);
    delivered().clear();

    ByteStream in(data, size);
    const Bytes noise = in.bytes(in.u16());
    const bool lineError = in.flag();
    for (uint8_t b : noise) feed(e, b);
    if (lineError) feed(e, 0x02, 1);
    const size_t before = delivered().size();

    std::vector<Bytes> frames;
    while (!in.empty() && frames.size() < 16) {
        Bytes frame{in.byte()};
        const Bytes payload = in.bytes(in.byte() % (tollrdr::sim::kMaxFramePayload + 1));
        frame.insert(frame.end(), payload.begin(), payload.end());
        frames.push_back(frame);
        for (uint8_t b : tollrdr::sim::encodeFrame(frame[0], payload)) feed(e, b);
    }

    const std::vector<Bytes> got(delivered().begin() + static_cast<long>(before),
                                 delivered().end());
    size_t first = 0;
    if (got.size() + 1 == frames.size() && !lineError) {
        first = 1;  // the noise may swallow the first frame, and only that one
    } else if (got.size() != frames.size()) {
        std::abort();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != frames[i + first]) std::abort();
    }
    return 0;
}

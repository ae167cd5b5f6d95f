// Fuzzes the link client's exchange: requests of any length (split into
// chains by the client), answered with any sequence of packets (final
// parts, chain parts, strays and late ones), over the fake engine.
//
// Checked for every exchange, against the rule "the response is the request
// code followed by the bodies of all parts in arrival order, at most 8192
// bytes": the reader received exactly the request sent; the result, the
// response bytes and the reported length are exactly what the parts make,
// and a response that does not fit is refused (252), never written past
// the caller's 8192-byte buffer.
//
// Input, repeated: request length (2 bytes), request code, then answer
// packets, each a header byte (kind in the two low bits) and its bytes:
//   0 final part (the request's code): length byte, then the body
//   1 chain part (0xBC): length byte, the body, sent 1..64 times (header >> 2)
//   2 any packet: first byte, length byte, body
//   3 late packet after the answer: first byte, length byte, body
// An answer without a final part gets one of two bytes (code, 0).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "byte_stream.h"
#include "fake_link.h"
#include "kmtppp/kmtlink.h"

namespace tollrdr::fuzz {
namespace {

constexpr int kRecvLimit = TKMTLink::kRecvBufSize;
constexpr int kMaxRequest = 2048;
constexpr uint8_t kChainMarker = 0xBC;
constexpr uint8_t kNoResponseCode = 0x2C;
constexpr int kTimeOutMs = 2000;

struct Expected {
    int result;
    Bytes response;  // when result is the status byte
};

// The response the parts make, as the link client must assemble it.
class Reassembly {
public:
    explicit Reassembly(uint8_t code) : code_(code) {}

    // False once the final part has been seen.
    bool open() const { return !final_.has_value(); }

    void feed(const Bytes& p) {
        if (!open() || p.empty()) return;
        if (p[0] == code_) {
            if (offset_ > 0) {
                if (offset_ + static_cast<int>(p.size()) - 1 > kRecvLimit) overflow_ = true;
                stored_.insert(stored_.end(), p.begin() + 1, p.end());
                stored_[0] = code_;
                final_ = stored_;
            } else {
                final_ = p;
            }
        } else if (p[0] == kChainMarker && !overflow_) {
            if (offset_ == 0) {
                stored_ = p;
                offset_ = static_cast<int>(p.size());
            } else if (offset_ + static_cast<int>(p.size()) - 1 > kRecvLimit) {
                overflow_ = true;
            } else {
                stored_.insert(stored_.end(), p.begin() + 1, p.end());
                offset_ += static_cast<int>(p.size()) - 1;
            }
        }
    }

    Expected expected() const {
        if (overflow_ || final_->size() < 2) return {TKMTLink::kTimeoutCode, {}};
        return {(*final_)[1], *final_};
    }

private:
    uint8_t code_;
    int offset_ = 0;
    bool overflow_ = false;
    Bytes stored_;
    std::optional<Bytes> final_;
};

Bytes packet(uint8_t first, ByteStream& in) {
    Bytes p{first};
    const size_t len = in.byte() % 254;
    Bytes body = in.bytes(len);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// Reads one answer; late packets go to `late`.
std::vector<Bytes> readAnswer(uint8_t code, ByteStream& in, Reassembly& model,
                              std::vector<Bytes>& late) {
    std::vector<Bytes> packets;
    while (model.open() && !in.empty()) {
        const uint8_t header = in.byte();
        switch (header & 3) {
            case 0:
                packets.push_back(packet(code, in));
                model.feed(packets.back());
                break;
            case 1: {
                const Bytes part = packet(kChainMarker, in);
                for (int i = 0; i <= (header >> 2) && model.open(); ++i) {
                    packets.push_back(part);
                    model.feed(part);
                }
                break;
            }
            case 2: {
                const uint8_t first = in.byte();
                packets.push_back(packet(first, in));
                model.feed(packets.back());
                break;
            }
            default: {
                const uint8_t first = in.byte();
                late.push_back(packet(first, in));
                break;
            }
        }
    }
    if (model.open()) {
        packets.push_back(Bytes{code, 0x00});
        model.feed(packets.back());
    }
    return packets;
}

class FuzzLink : public TKMTLink {
public:
    FuzzLink() : TKMTLink(true) {}
    ~FuzzLink() override { CloseLink(); }
};

TKMTLink& theLink() {
    static FuzzLink* link = [] {
        auto* l = new FuzzLink;
        if (l->OpenLink("fuzz", os::LineSettings{}) != 0) std::abort();
        return l;
    }();
    return *link;
}

void exchange(ByteStream& in) {
    const int reqLen = 1 + in.u16() % kMaxRequest;
    uint8_t code = in.byte();
    // The chain marker is no request code: a reader takes it for a chain part.
    if (code == kChainMarker) ++code;
    Bytes request(static_cast<size_t>(reqLen));
    request[0] = code;
    for (int i = 1; i < reqLen; ++i) request[i] = static_cast<uint8_t>(i * 7 + code);

    Reassembly model(code);
    std::vector<Bytes> late;
    std::vector<Bytes> packets;
    if (code != kNoResponseCode) packets = readAnswer(code, in, model, late);

    std::optional<Bytes> received;
    setAnswerer([&](const Bytes& req) {
        received = req;
        Answer a;
        a.packets = packets;
        a.packets.insert(a.packets.end(), late.begin(), late.end());
        return a;
    });

    // Exactly the room the interface promises, so ASan sees any byte past it.
    auto response = std::make_unique<BYTE[]>(kRecvLimit);
    int respLen = -1;
    const int result = theLink().LinkAPI(request.data(), static_cast<short>(reqLen), response.get(),
                                         kTimeOutMs, &respLen);
    drainDeliveries();  // late packets arrive while no request waits
    setAnswerer(nullptr);

    if (code == kNoResponseCode) {
        if (result != 0 || respLen != 2 || response[0] != code || response[1] != 0) std::abort();
        return;
    }
    if (!received || *received != request) std::abort();  // the chain lost or mixed bytes
    const Expected want = model.expected();
    if (result != want.result) std::abort();
    if (want.response.empty()) {
        if (respLen != 0) std::abort();
        return;
    }
    if (respLen != static_cast<int>(want.response.size())) std::abort();
    if (std::memcmp(response.get(), want.response.data(), want.response.size()) != 0) std::abort();
}

}  // namespace
}  // namespace tollrdr::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tollrdr::fuzz::ByteStream in(data, size);
    for (int n = 0; n < 16 && !in.empty(); ++n) tollrdr::fuzz::exchange(in);
    return 0;
}

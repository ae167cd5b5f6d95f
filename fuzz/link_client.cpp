// Fuzzes the link client's exchange: requests of any length (split into
// chains by the client), answered with any sequence of packets (final
// parts, chain parts, strays and late ones), or answered only later, after
// the call gave up, over the fake engine.
//
// Checked for every exchange, against the rules "the response is the request
// code followed by the bodies of all parts in arrival order, at most 8192
// bytes" and "the reader answers in order: an answer of a request that timed
// out comes before the next one, and is never taken for it": the reader
// received exactly the request sent; the result, the response bytes and the
// reported length are exactly what the parts make, and a response that does
// not fit is refused (252), never written past the caller's 8192-byte
// buffer; a call answered only later ends with 252. A call whose code is
// still owed first sends the barrier the link client's rule picks (the
// reader-information request, else the LED request for no LED); the
// reader answers it (having lost what it owed) before the call's own
// request, and a call that gives up at once sends the barrier only.
//
// Input, repeated: a 16-bit head (request length in its 11 low bits; bit 15:
// this request is answered only before the next answer, so its call times
// out; bit 13 with it: the reader never answers it at all; bit 14: the link
// is reset first, which loses every answer still owed), the request code,
// then answer packets, each a header byte (kind in the two low bits) and its
// bytes:
//   0 final part (the request's code): length byte, then the body
//   1 chain part (0xBC): length byte, the body, sent 1..64 times (header >> 2)
//   2 any packet: first byte, length byte, body
//   3 late packet after the answer: first byte, length byte, body
// An answer without a final part gets one of two bytes (code, 0).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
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
constexpr int kGiveUpMs = 0;  // a call answered only later: nothing comes while it waits
constexpr uint16_t kAnsweredLater = 0x8000;
constexpr uint16_t kResetFirst = 0x4000;
constexpr uint16_t kNeverAnswered = 0x2000;
constexpr int kCauseLinkLost = 2;

struct Expected {
    int result;
    Bytes response;  // when result is the status byte
};

// The codes of the requests whose calls timed out, oldest first: the answers
// the reader still owes. (The client's bound on them is never reached here:
// an input has at most 16 exchanges.)
class LateQueue {
public:
    void push(uint8_t code) { codes_.push_back(code); }
    // A final packet of this code answers the oldest request of that code;
    // the ones before it were passed over.
    bool takeAnswer(uint8_t code) {
        auto found = std::find(codes_.begin(), codes_.end(), code);
        if (found == codes_.end()) return false;
        codes_.erase(codes_.begin(), found + 1);
        return true;
    }
    void clear() { codes_.clear(); }
    bool owes(uint8_t code) const { return first(code) >= 0; }
    int first(uint8_t code) const {
        auto found = std::find(codes_.begin(), codes_.end(), code);
        return found == codes_.end() ? -1 : static_cast<int>(found - codes_.begin());
    }

private:
    std::deque<uint8_t> codes_;
};

// The response the parts make, as the link client must assemble it.
class Reassembly {
public:
    Reassembly(uint8_t code, LateQueue& late) : code_(code), late_(late) {}

    // False once the final part has been seen.
    bool open() const { return !final_.has_value(); }

    void feed(const Bytes& p) {
        if (!open() || p.empty()) return;
        if (p[0] == kChainMarker) {
            storeChainPart(p);
            return;
        }
        // A final part ends the chain before it: a late answer's or a
        // stray's parts go with it.
        if (late_.takeAnswer(p[0]) || p[0] != code_) {
            offset_ = 0;
            overflow_ = false;
            return;
        }
        if (offset_ > 0) {
            if (offset_ + static_cast<int>(p.size()) - 1 > kRecvLimit) overflow_ = true;
            stored_.insert(stored_.end(), p.begin() + 1, p.end());
            stored_[0] = code_;
            final_ = stored_;
        } else {
            final_ = p;
        }
        late_.clear();  // the reader is past every request before this one
    }

    Expected expected() const {
        if (overflow_ || final_->size() < 2) return {TKMTLink::kTimeoutCode, {}};
        return {(*final_)[1], *final_};
    }

private:
    void storeChainPart(const Bytes& p) {
        if (overflow_) return;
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

    uint8_t code_;
    LateQueue& late_;
    int offset_ = 0;
    bool overflow_ = false;
    Bytes stored_;
    std::optional<Bytes> final_;
};

const Bytes kBarrierInfo{0x02};
const Bytes kBarrierLed{0x04, 0x00, 0x00};

// The barrier the link client sends before a call of this code: none while
// nothing of the code is owed; else the first barrier request of another
// code that is not owed, or, both owed, the one owed latest first.
std::optional<Bytes> barrierFor(uint8_t code, const LateQueue& late) {
    if (!late.owes(code)) return std::nullopt;
    std::optional<Bytes> best;
    int bestFirst = -1;
    for (const Bytes* b : {&kBarrierInfo, &kBarrierLed}) {
        if ((*b)[0] == code) continue;
        const int first = late.first((*b)[0]);
        if (first < 0) return *b;
        if (!best || first > bestFirst) {
            best = *b;
            bestFirst = first;
        }
    }
    return best;
}

// What one input's exchanges leave behind for the next ones.
struct Session {
    LateQueue late;           // the calls that timed out, as the client keeps them
    std::vector<Bytes> owed;  // their answers, sent before the reader's next answer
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
    // Each of these ends the answer, or is taken for an earlier request's.
    while (model.open()) {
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

// The link goes down and comes back, as the engine reports a restart: the
// queues of both sides go, and every answer still owed with them.
void resetLink(Session& session) {
    theLink().KMTProtocol1LinkChange(kCauseLinkLost);
    theLink().KMTProtocol1LinkChange(0);
    session.late.clear();
    session.owed.clear();
}

void exchange(ByteStream& in, Session& session) {
    const uint16_t head = in.u16();
    const int reqLen = 1 + head % kMaxRequest;
    uint8_t code = in.byte();
    // The chain marker is no request code: a reader takes it for a chain part.
    if (code == kChainMarker) ++code;
    Bytes request(static_cast<size_t>(reqLen));
    request[0] = code;
    for (int i = 1; i < reqLen; ++i) request[i] = static_cast<uint8_t>(i * 7 + code);
    if (head & kResetFirst) resetLink(session);

    // The reader sends what it owes first, then this request's answer; a
    // request answered later gets its answer read now and sent then.
    const bool awaited = code != kNoResponseCode;
    const bool answeredNow = awaited && !(head & kAnsweredLater);
    const std::optional<Bytes> barrier = awaited ? barrierFor(code, session.late) : std::nullopt;
    if (barrier && !answeredNow) {
        // Its time-out passes while the barrier waits: only the barrier goes
        // out, and the reader owes its answer.
        std::vector<Bytes> got;
        setAnswerer([&](const Bytes& req) {
            got.push_back(req);
            return Answer{};
        });
        auto response = std::make_unique<BYTE[]>(kRecvLimit);
        int respLen = -1;
        const int result = theLink().LinkAPI(request.data(), static_cast<short>(reqLen),
                                             response.get(), kGiveUpMs, &respLen);
        drainDeliveries();
        setAnswerer(nullptr);
        if (result != TKMTLink::kTimeoutCode || respLen != 0) std::abort();
        if (got != std::vector<Bytes>{*barrier}) std::abort();
        session.late.push((*barrier)[0]);
        session.owed.push_back(Bytes{(*barrier)[0], 0x00});
        return;
    }
    // A barrier the reader answers (having lost what it owed, as a reader may):
    // the barrier passes, nothing is owed any more, or (both barrier codes
    // owed) its answer is taken for an older barrier's.
    bool barrierPasses = true;
    if (barrier) {
        session.owed.clear();
        const uint8_t b = (*barrier)[0];
        if (session.late.owes(b)) {
            session.late.takeAnswer(b);
            barrierPasses = !session.late.owes(code);
            session.late.push(b);  // its own answer: still to come, or never
        } else {
            session.late.clear();
        }
    }
    if (!barrierPasses) {
        // The barrier waits out the call's time-out: the request never goes.
        bool requestSent = false;
        setAnswerer([&](const Bytes& req) {
            Answer a;
            if (req == *barrier) {
                a.packets.push_back(Bytes{req[0], 0x00});
            } else {
                requestSent = true;
            }
            return a;
        });
        auto response = std::make_unique<BYTE[]>(kRecvLimit);
        int respLen = -1;
        const int result = theLink().LinkAPI(request.data(), static_cast<short>(reqLen),
                                             response.get(), kTimeOutMs, &respLen);
        drainDeliveries();
        setAnswerer(nullptr);
        if (result != TKMTLink::kTimeoutCode || respLen != 0 || requestSent) std::abort();
        return;
    }
    Reassembly model(code, session.late);
    std::vector<Bytes> late;
    std::vector<Bytes> packets;
    if (answeredNow) {
        packets.swap(session.owed);
        for (const Bytes& p : packets) model.feed(p);
        for (Bytes& p : readAnswer(code, in, model, late)) packets.push_back(std::move(p));
        packets.insert(packets.end(), late.begin(), late.end());
    } else if (awaited && !(head & kNeverAnswered)) {
        LateQueue none;
        Reassembly own(code, none);
        std::vector<Bytes> strays;
        for (Bytes& p : readAnswer(code, in, own, strays)) session.owed.push_back(std::move(p));
        session.owed.insert(session.owed.end(), strays.begin(), strays.end());
    }

    std::optional<Bytes> received;
    bool barrierSeen = false;
    setAnswerer([&](const Bytes& req) {
        Answer a;
        if (barrier && !barrierSeen) {
            barrierSeen = true;
            if (req != *barrier) std::abort();  // no barrier, or another one
            a.packets.push_back(Bytes{req[0], 0x00});
            return a;
        }
        received = req;
        a.packets = packets;
        return a;
    });

    // Exactly the room the interface promises, so ASan sees any byte past it.
    auto response = std::make_unique<BYTE[]>(kRecvLimit);
    int respLen = -1;
    const int result = theLink().LinkAPI(request.data(), static_cast<short>(reqLen), response.get(),
                                         answeredNow ? kTimeOutMs : kGiveUpMs, &respLen);
    drainDeliveries();  // late packets arrive while no request waits
    setAnswerer(nullptr);

    if (!awaited) {
        if (result != 0 || respLen != 2 || response[0] != code || response[1] != 0) std::abort();
        return;
    }
    if (barrier && !barrierSeen) std::abort();            // the barrier did not go
    if (!received || *received != request) std::abort();  // the chain lost or mixed bytes
    if (!answeredNow) {
        if (result != TKMTLink::kTimeoutCode || respLen != 0) std::abort();
        session.late.push(code);
        return;
    }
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
    tollrdr::fuzz::Session session;
    tollrdr::fuzz::resetLink(session);  // nothing owed from the input before
    for (int n = 0; n < 16 && !in.empty(); ++n) tollrdr::fuzz::exchange(in, session);
    return 0;
}

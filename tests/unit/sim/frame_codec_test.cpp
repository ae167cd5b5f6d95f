// The simulator's frame codec against the bytes of the line.
#include "tollrdr_sim/frame_codec.h"

#include <gtest/gtest.h>

namespace tollrdr::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The default fill needs no stuffing, so the payload adds exactly n bytes to the wire.
Bytes payloadOf(size_t n, uint8_t fill = 0x55) { return Bytes(n, fill); }

struct EncodeCase {
    const char* name;
    uint8_t control;
    Bytes payload;
    Bytes wire;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of dumping
// the bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeGolden : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeGolden, ProducesExactBytes) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(encodeFrame(c.control, c.payload), c.wire);
}

// Expected wire image for a control byte of zero and a length that must itself be stuffed. The
// caller passes LEN and n separately, and LEN has to be n + 1.
Bytes withLength(uint8_t stuffedLen, size_t n) {
    // STX DLE LEN CTRL(0x00) payload(0x55 * n) CHS ETX
    Bytes w{kStx, kDle, stuffedLen, 0x00};
    w.insert(w.end(), n, 0x55);
    // The checksum wraps modulo 256 and is written unstuffed, which holds only while it differs
    // from 02, 03 and 10. The sizes used here give 55, AA and FB (15 * 0x55 = 0x4FB).
    w.push_back(static_cast<uint8_t>(0x55 * n));
    w.push_back(kEtx);
    return w;
}

// Payloads of 1, 2 and 15 bytes make LEN equal STX, ETX and DLE in turn. In DataStuffedPayload
// both payload bytes and LEN 3 are stuffed, but the checksum 02 + 10 = 12 is not. ChecksumStuffed
// has LEN 2 and checksum 2, so both carry a DLE.
INSTANTIATE_TEST_SUITE_P(
    Frames, EncodeGolden,
    ::testing::Values(
        EncodeCase{"Ack1", 0x41, {}, {0x02, 0x01, 0x41, 0x41, 0x03}},
        EncodeCase{"ResetRequest", 0xC0, {}, {0x02, 0x01, 0xC0, 0xC0, 0x03}},
        EncodeCase{"DataStuffedPayload",
                   0x00,
                   {0x02, 0x10},
                   {0x02, 0x10, 0x03, 0x00, 0x10, 0x02, 0x10, 0x10, 0x12, 0x03}},
        EncodeCase{"Len02Stuffed", 0x00, payloadOf(1), withLength(0x02, 1)},
        EncodeCase{"Len03Stuffed", 0x00, payloadOf(2), withLength(0x03, 2)},
        EncodeCase{"Len10Stuffed", 0x00, payloadOf(15), withLength(0x10, 15)},
        EncodeCase{
            "ChecksumStuffed", 0x01, {0x01}, {0x02, 0x10, 0x02, 0x01, 0x01, 0x10, 0x02, 0x03}},
        EncodeCase{"OpenReaderRecord",
                   0x00,
                   {0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
                   {0x02, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03}}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds bytes and returns every frame decoded (control byte first).
std::vector<Bytes> decodeAll(const Bytes& wire) {
    // A new decoder for each call keeps state from leaking between cases. Each frame is copied out
    // before the next byte is fed.
    FrameDecoder d;
    std::vector<Bytes> out;
    for (uint8_t b : wire) {
        if (d.feed(b)) out.emplace_back(d.frame(), d.frame() + d.frameLength());
    }
    return out;
}

Bytes frameBytes(uint8_t control, const Bytes& payload) {
    Bytes f{control};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST(FrameDecoder, RoundTripsEveryStuffableValueAndLongestPayload) {
    // 254 bytes plus the control byte make LEN 255, the most one byte can hold. The values run
    // from 0 to 253 and so include the three that need stuffing.
    Bytes all(254);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    for (const Bytes& payload : {Bytes{}, Bytes{0x02, 0x03, 0x10}, all}) {
        // With the empty payload the checksum equals the control byte, so controls 02, 03 and 10
        // also exercise a stuffed checksum.
        for (uint8_t control : {0x00, 0x01, 0x02, 0x03, 0x10, 0x40, 0x80, 0xC1}) {
            const auto frames = decodeAll(encodeFrame(control, payload));
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], frameBytes(control, payload));
        }
    }
}

TEST(FrameDecoder, DecodesFramesBackToBackAndSkipsNoise) {
    // The DLE hides the 02 after it, so no frame may start there and AA is still noise.
    Bytes wire{0x55, 0x10, 0x02, 0xAA};  // noise, including a stuffed STX
    for (const Bytes& f : {encodeFrame(0x41), encodeFrame(0x00, {1, 2, 3}), encodeFrame(0x80)}) {
        wire.insert(wire.end(), f.begin(), f.end());
    }
    const auto frames = decodeAll(wire);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], Bytes{0x41});
    EXPECT_EQ(frames[1], (Bytes{0x00, 1, 2, 3}));
    EXPECT_EQ(frames[2], Bytes{0x80});
}

struct MalformedCase {
    const char* name;
    Bytes wire;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedFrame : public ::testing::TestWithParam<MalformedCase> {};

// Each malformed frame is dropped, and a good frame right after it (with its
// own STX) is still decoded.
TEST_P(MalformedFrame, IsDroppedAndTheNextFrameSurvives) {
    Bytes wire = GetParam().wire;
    // This frame, 02 01 40 40 03, holds a single STX, so it decodes only if the decoder is ready
    // for a new start at its first byte.
    const Bytes good = encodeFrame(0x40);
    wire.insert(wire.end(), good.begin(), good.end());
    const auto frames = decodeAll(wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Bytes{0x40});
}

// The rows with LEN 5 break off long before five bytes have arrived, so the decoder must give up
// on the bad byte or restart at the next STX, not count the good frame's bytes as body. NoEtx has
// a correct checksum but 55 where ETX belongs.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedFrame,
    ::testing::Values(MalformedCase{"ZeroLength", {0x02, 0x00, 0x41, 0x41, 0x03}},
                      MalformedCase{"BadChecksum", {0x02, 0x01, 0x41, 0x42, 0x03}},
                      MalformedCase{"BareStxInside", {0x02, 0x05, 0x00, 0x02}},
                      MalformedCase{"BareEtxInside", {0x02, 0x05, 0x00, 0x03}},
                      MalformedCase{"DleBeforeOrdinaryByte", {0x02, 0x05, 0x10, 0x41}},
                      MalformedCase{"NoEtx", {0x02, 0x01, 0x41, 0x41, 0x55}},
                      MalformedCase{"CorruptedByEncoder",
                                    [] {
                                        // The buffer starts at the largest encoded size and is
                                        // then cut to the length that encodeFrame returns.
                                        Bytes b(kMaxEncodedFrame);
                                        b.resize(encodeFrame(0x00, nullptr, 0, b.data(), true));
                                        return b;
                                    }()}),
    [](const auto& info) { return std::string(info.param.name); });

// The generator starts from a fixed value and its unsigned arithmetic wraps, so every run feeds
// the same bytes.
TEST(FrameDecoder, RandomBytesNeverYieldAnOversizedFrame) {
    FrameDecoder d;
    uint32_t x = 1;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245 + 12345;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after a short
        // period.
        if (d.feed(static_cast<uint8_t>(x >> 16))) {
            ASSERT_GE(d.frameLength(), 1u);
            // The extra one is the control byte, which frameLength counts along with the payload.
            ASSERT_LE(d.frameLength(), kMaxFramePayload + 1);
        }
    }
}

TEST(FrameDecoder, DleAfterChecksumHidesTheNextByte) {
    // A good frame up to its checksum, then DLE instead of ETX: the frame is
    // lost and the STX right after the DLE is skipped too.
    Bytes wire{0x02, 0x01, 0x41, 0x41, 0x10};
    for (uint8_t b : encodeFrame(0x40)) wire.push_back(b);
    // With its only STX hidden, the second frame has nothing left to start it, so no frame at all
    // comes out.
    EXPECT_TRUE(decodeAll(wire).empty());
}

}  // namespace
}  // namespace tollrdr::sim

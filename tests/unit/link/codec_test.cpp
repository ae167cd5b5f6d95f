// The frame codec: the exact bytes SerialSend puts on the wire, and what the
// receiver makes of well-formed and malformed input.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kmtppp/txstate.h"

namespace linktest {
namespace {

// A frame on the wire is 0x02, length, control byte, payload, checksum and 0x03. The length counts
// the control byte plus the payload before stuffing, and the checksum is the low byte of their
// sum, without the length.
struct EncodeCase {
    const char* name;
    uint8_t ctrl;
    Bytes payload;
    Bytes wire;
};

class SerialSendTest : public EngineFixture, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(SerialSendTest, PutsTheGoldenBytesOnTheWire) {
    openPort();
    const EncodeCase& c = GetParam();
    SerialSend(&engine, c.ctrl, static_cast<WORD>(c.payload.size()),
               c.payload.empty() ? nullptr : c.payload.data());
    // A complete frame is awaited before the raw bytes are compared, so the comparison isn't made
    // on a frame that is still arriving.
    auto frame = pty.nextFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(pty.rawReceived(), c.wire);
}

// Between the outer 0x02 and 0x03, each byte equal to 0x02, 0x03 or 0x10 is preceded by 0x10, and
// that includes the length and the checksum. For StuffedPayload the length is 1 + 2 = 3 and the
// checksum 0x00 + 0x02 + 0x10 = 0x12. In ChecksumWraps the sum 0x01 + 0xFF + 0x04 is 0x104, which
// leaves 0x04.
INSTANTIATE_TEST_SUITE_P(
    Rows, SerialSendTest,
    ::testing::Values(
        EncodeCase{"Ack1", 0x41, {}, {0x02, 0x01, 0x41, 0x41, 0x03}},
        EncodeCase{"ResetRequest", 0xC0, {}, {0x02, 0x01, 0xC0, 0xC0, 0x03}},
        EncodeCase{"StuffedPayload",
                   0x00,
                   {0x02, 0x10},
                   {0x02, 0x10, 0x03, 0x00, 0x10, 0x02, 0x10, 0x10, 0x12, 0x03}},
        EncodeCase{"LenTwoStuffed", 0x00, {0x05}, {0x02, 0x10, 0x02, 0x00, 0x05, 0x05, 0x03}},
        EncodeCase{"LenThreeAndChecksumStuffed",
                   0x00,
                   {0x01, 0x01},
                   {0x02, 0x10, 0x03, 0x00, 0x01, 0x01, 0x10, 0x02, 0x03}},
        EncodeCase{"LenDleStuffed", 0x01, Bytes(15, 0x00),
                   [] {
                       // Fifteen payload bytes and the control byte make a length of 16, which is
                       // 0x10 and has to be stuffed itself. The zeros add nothing, so the checksum
                       // is just the control byte.
                       Bytes w{0x02, 0x10, 0x10, 0x01};
                       w.insert(w.end(), 15, 0x00);
                       w.push_back(0x01);
                       w.push_back(0x03);
                       return w;
                   }()},
        EncodeCase{"ControlStuffed", 0x03, {}, {0x02, 0x01, 0x10, 0x03, 0x10, 0x03, 0x03}},
        EncodeCase{"ChecksumEtxStuffed",
                   0x00,
                   {0x03},
                   {0x02, 0x10, 0x02, 0x00, 0x10, 0x03, 0x10, 0x03, 0x03}},
        EncodeCase{
            "ChecksumWraps", 0x01, {0xFF, 0x04}, {0x02, 0x10, 0x03, 0x01, 0xFF, 0x04, 0x04, 0x03}}),
    [](const auto& info) { return info.param.name; });

// The length is a single byte that also counts the control byte, so 254 is the largest payload
// that fits. Counting up from 0 puts all three stuffed values into it.
TEST_F(EngineFixture, LongestPayloadGivesLen255AndRoundTrips) {
    openPort();
    Bytes payload(254);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    SerialSend(&engine, 0x01, 254, payload.data());
    auto frame = pty.nextFrame();
    ASSERT_TRUE(frame.has_value());
    // 0xFF needs no stuffing, so the length is found directly behind the start byte.
    EXPECT_EQ(pty.rawReceived()[1], 0xFF);
    EXPECT_EQ(frame->ctrl, 0x01);
    EXPECT_EQ(frame->payload, payload);

    // And the receiver takes the same bytes back: control byte plus payload.
    engine.state = Recorder::State;
    ReceiverInit(&engine);
    feed(pty.rawReceived());
    auto got = Recorder::take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].len, 255);
    EXPECT_EQ(got[0].data[0], 0x01);
    EXPECT_EQ(Bytes(got[0].data.begin() + 1, got[0].data.end()), payload);
}

struct DecodeCase {
    const char* name;
    Bytes input;
    std::vector<Bytes> delivered;  // control byte followed by payload, per frame
};

class ReceiverTest : public EngineFixture, public ::testing::WithParamInterface<DecodeCase> {
protected:
    // The recording state takes the place of the engine's own, so received frames end up in the
    // recorder. It is reached through static calls, and taking its contents here drops whatever an
    // earlier test left.
    void SetUp() override {
        engine.state = Recorder::State;
        ReceiverInit(&engine);
        Recorder::take();
    }
};

TEST_P(ReceiverTest, DeliversExactlyTheWellFormedFrames) {
    feed(GetParam().input);
    std::vector<Bytes> got;
    for (const Recorded& r : Recorder::take()) {
        EXPECT_EQ(r.event, TOK_SERIAL_RX);
        EXPECT_EQ(r.len, r.data.size());
        got.push_back(r.data);
    }
    EXPECT_EQ(got, GetParam().delivered);
}

// In UnstuffedStxInsideIsNoNewStart the second 0x02 is read as the length; taken as a new start,
// it would have delivered 0x41. In MissingEtxThenNextFrame the first frame is lost but the next
// one is still found. In DleAfterChecksumSkipsTheNextByte the 0x10 also uses up the 0x02 after it,
// so the second frame has no start and is lost too.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReceiverTest,
    ::testing::Values(
        DecodeCase{"Ack", {0x02, 0x01, 0x41, 0x41, 0x03}, {{0x41}}},
        DecodeCase{"StuffedData",
                   {0x02, 0x10, 0x03, 0x00, 0x10, 0x02, 0x10, 0x10, 0x12, 0x03},
                   {{0x00, 0x02, 0x10}}},
        DecodeCase{"EmptyDataFrame", {0x02, 0x01, 0x00, 0x00, 0x03}, {{0x00}}},
        DecodeCase{"ZeroLenDropped", {0x02, 0x00, 0x41, 0x41, 0x03}, {}},
        DecodeCase{"BadChecksumDropped", {0x02, 0x01, 0x41, 0x42, 0x03}, {}},
        DecodeCase{"UnstuffedStxInsideIsNoNewStart", {0x02, 0x02, 0x01, 0x41, 0x41, 0x03}, {}},
        DecodeCase{
            "UnstuffedEtxInsideDropped", {0x02, 0x10, 0x02, 0x00, 0x03, 0x41, 0x41, 0x03}, {}},
        DecodeCase{"DleBeforeOrdinaryByteDropped", {0x02, 0x01, 0x10, 0x41, 0x41, 0x03}, {}},
        DecodeCase{"MissingEtxThenNextFrame",
                   {0x02, 0x01, 0x41, 0x41, 0x05, 0x02, 0x01, 0x40, 0x40, 0x03},
                   {{0x40}}},
        DecodeCase{"DleAfterChecksumSkipsTheNextByte",
                   {0x02, 0x01, 0x41, 0x41, 0x10, 0x02, 0x01, 0x40, 0x40, 0x03},
                   {}},
        DecodeCase{"StuffedStxBetweenFramesIsNoStart",
                   {0x10, 0x02, 0x01, 0x41, 0x41, 0x03, 0x02, 0x01, 0x40, 0x40, 0x03},
                   {{0x40}}},
        DecodeCase{"NoiseBetweenFramesIgnored",
                   {0x55, 0xAA, 0x03, 0x02, 0x01, 0x41, 0x41, 0x03, 0xFF, 0x41},
                   {{0x41}}},
        DecodeCase{"BackToBack",
                   {0x02, 0x01, 0x41, 0x41, 0x03, 0x02, 0x01, 0xC0, 0xC0, 0x03},
                   {{0x41}, {0xC0}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineFixture, LineErrorDropsTheFrameInProgress) {
    engine.state = Recorder::State;
    ReceiverInit(&engine);
    feed({0x02, 0x01});
    SIO_RxInterrupt(&engine, 0x41, 1);  // the byte came with a line error
    // Without the error, these bytes would complete a good 0x41 frame. Only 0x40 may arrive, which
    // shows that the frame was dropped and that the receiver found the next start.
    feed({0x41, 0x03, 0x02, 0x01, 0x40, 0x40, 0x03});
    auto got = Recorder::take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, Bytes{0x40});
}

}  // namespace
}  // namespace linktest

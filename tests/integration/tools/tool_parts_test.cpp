// The tool's own small parts that a user meets only through what they
// decide: the frames of the doctor's probe (golden bytes from the frame
// rules), the access-bit check that keeps a restore from locking a sector,
// and the status words a script lets pass.
#include <gtest/gtest.h>

#include "apdu_script.h"
#include "line_probe.h"
#include "m1_image.h"
#include "session.h"

namespace tollrdr::tooltest {
namespace {

using tool::encodeFrame;
using tool::FrameReader;
using Bytes = std::vector<uint8_t>;

struct FrameRow {
    const char* name;
    uint8_t control;
    Bytes payload;
    Bytes wire;
};

class ProbeFrame : public ::testing::TestWithParam<FrameRow> {};

TEST_P(ProbeFrame, EncodesAndReadsBack) {
    const FrameRow& r = GetParam();
    EXPECT_EQ(encodeFrame(r.control, r.payload), r.wire);
    // Noise and a stuffed STX before it, a frame with a bad checksum, then
    // the frame itself: only the frame comes out.
    Bytes stream = {0x55, 0x10, 0x02, 0x02, 0x01, 0xC1, 0xC2, 0x03};
    stream.insert(stream.end(), r.wire.begin(), r.wire.end());
    FrameReader reader;
    std::vector<FrameReader::Frame> got;
    for (uint8_t b : stream) {
        if (auto f = reader.feed(b)) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].control, r.control);
    EXPECT_EQ(got[0].payload, r.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ProbeFrame,
    ::testing::Values(FrameRow{"ResetRequest", 0xC0, {}, {0x02, 0x01, 0xC0, 0xC0, 0x03}},
                      FrameRow{"ResetAnswer", 0xC1, {}, {0x02, 0x01, 0xC1, 0xC1, 0x03}},
                      FrameRow{"Acknowledge", 0x41, {}, {0x02, 0x01, 0x41, 0x41, 0x03}},
                      // LEN 3, payload 02 10 and checksum 0x12, each stuffed.
                      FrameRow{"StuffedData",
                               0x00,
                               {0x02, 0x10},
                               {0x02, 0x10, 0x03, 0x00, 0x10, 0x02, 0x10, 0x10, 0x12, 0x03}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeFrame, DleBeforeTheEndDropsTheFrame) {
    FrameReader reader;
    int frames = 0;
    for (uint8_t b : Bytes{0x02, 0x01, 0xC1, 0xC1, 0x10, 0x03, 0x02, 0x01, 0xC1, 0xC1, 0x03}) {
        if (reader.feed(b)) ++frames;
    }
    EXPECT_EQ(frames, 1);  // the second one only: the byte after the DLE is skipped
}

struct AccessRow {
    const char* name;
    Bytes bits;  // bytes 6 to 8 of a trailer
    bool sound;
};

class TrailerAccessBits : public ::testing::TestWithParam<AccessRow> {};

TEST_P(TrailerAccessBits, AreCheckedBeforeATrailerIsWritten) {
    tool::m1::Block trailer{};
    std::copy(GetParam().bits.begin(), GetParam().bits.end(), trailer.begin() + 6);
    EXPECT_EQ(!tool::m1::accessBitsProblem(trailer).has_value(), GetParam().sound);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, TrailerAccessBits,
    ::testing::Values(AccessRow{"TransportConfiguration", {0xFF, 0x07, 0x80}, true},
                      AccessRow{"KeyBWrites", {0x78, 0x77, 0x88}, true},
                      AccessRow{"ReadOnly", {0x0F, 0x00, 0xFF}, true},
                      AccessRow{"OneBitFlipped", {0xFF, 0x07, 0x8F}, false},
                      AccessRow{"AllZero", {0x00, 0x00, 0x00}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptExpectation, StatusWordsAndWildcards) {
    const auto e = tool::SwExpectation::parse("9000,61xx");
    EXPECT_TRUE(e.matches("9000"));
    EXPECT_TRUE(e.matches("6110"));
    EXPECT_FALSE(e.matches("9001"));
    EXPECT_FALSE(e.matches("6A82"));
    EXPECT_TRUE(tool::SwExpectation::parse("any").matches("6A82"));
    for (const char* bad : {"90", "90000", "9G00", "9000,", ""}) {
        EXPECT_THROW(tool::SwExpectation::parse(bad), tool::UsageError) << bad;
    }
}

}  // namespace
}  // namespace tollrdr::tooltest

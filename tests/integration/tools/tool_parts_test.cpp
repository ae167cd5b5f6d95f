// The tool's own small parts that a user meets only through what they
// decide: the access-bit check that keeps a restore from locking a sector,
// and the status words a script lets pass.
#include <gtest/gtest.h>

#include "apdu_script.h"
#include "m1_image.h"
#include "session.h"

namespace tollrdr::tooltest {
namespace {

using Bytes = std::vector<uint8_t>;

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

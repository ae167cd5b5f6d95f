// The hex, byte-order and number helpers.
#include "Common.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The text is a std::string so that a row can hold a NUL in the middle. The length is given
// separately because it, and not a terminator, decides how much is converted.
struct HexCase {
    const char* name;
    std::string text;
    int length;
    Bytes expected;
};

class AsciiToBinTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(AsciiToBinTest, ConvertsExactlyTheGivenCharacters) {
    const HexCase& c = GetParam();
    Bytes out(c.expected.size() + 2, 0xEE);  // guard bytes show over-writes
    AsciiToBin(c.text.c_str(), out.data(), c.length);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.expected.size()), c.expected);
    EXPECT_EQ(out[c.expected.size()], 0xEE) << "wrote past (length + 1) / 2 bytes";
}

// Digits are taken in pairs, high half first. A last digit without a partner becomes a byte of its
// own in the low half, so ABC gives 0xAB, 0x0C. A character that is no hex digit counts as zero,
// so G1 gives 0x01, and a NUL is treated the same way. Its literal is split in two because \02
// would be read as one octal escape.
INSTANTIATE_TEST_SUITE_P(Rows, AsciiToBinTest,
                         ::testing::Values(HexCase{"MixedCase", "0a1B", 4, {0x0A, 0x1B}},
                                           HexCase{"OddLength", "ABC", 3, {0xAB, 0x0C}},
                                           HexCase{"NonHexIsZero", "G1", 2, {0x01}},
                                           HexCase{"LengthShorterThanText", "12", 1, {0x01}},
                                           HexCase{"NulIsJustACharacter",
                                                   std::string("1\0"
                                                               "2",
                                                               3),
                                                   3,
                                                   {0x10, 0x02}},
                                           HexCase{"Empty", "", 0, {}},
                                           HexCase{"AllDigits",
                                                   "0123456789abcdefABCDEF",
                                                   22,
                                                   {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                                    0xAB, 0xCD, 0xEF}}),
                         [](const auto& info) { return info.param.name; });

TEST(BinToAscii, WritesUpperCaseDigitsAndNul) {
    const unsigned char bytes[] = {0x9F, 0x00, 0xa5};
    char text[16];
    // Filled with x so that a missing terminator would show up as extra characters in the
    // comparison.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(BinToAscii(text, bytes, 2), text);
    EXPECT_STREQ(text, "9F00");
    BinToAscii(text, bytes, 3);
    EXPECT_STREQ(text, "9F00A5");
    // Zero bytes still write the terminator, so the earlier text is gone.
    BinToAscii(text, bytes, 0);
    EXPECT_STREQ(text, "");
}

TEST(HexChar, EveryNibble) {
    EXPECT_EQ(HexChar(0), '0');
    EXPECT_EQ(HexChar(9), '9');
    EXPECT_EQ(HexChar(10), 'A');
    EXPECT_EQ(HexChar(15), 'F');
}

TEST(Swap, ReversesBytes) {
    EXPECT_EQ(SwapShort(0x1234), 0x3412);
    EXPECT_EQ(SwapLong(0x12345678u), 0x78563412u);
    // With the top bit set, a signed shift would spread ones through the result.
    EXPECT_EQ(SwapLong(0xFF000001u), 0x010000FFu);
}

struct NumberCase {
    const char* name;
    const char* text;
    int value;
};

class LeadingNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(LeadingNumberTest, StopsAtTheFirstOtherCharacter) {
    EXPECT_EQ(LeadingNumber(GetParam().text), GetParam().value);
}

// Leading blanks and tabs are skipped and one sign is accepted. Text without digits at that point
// gives 0, so ttyS1 is 0 although it ends in a digit. A value too large for an int stops at
// 2147483647 and does not wrap.
INSTANTIATE_TEST_SUITE_P(
    Rows, LeadingNumberTest,
    ::testing::Values(NumberCase{"SettingsText", "115200,N,8,1", 115200},
                      NumberCase{"DeviceName", "ttyS1", 0},
                      NumberCase{"LeadingSpace", "  \t42x", 42}, NumberCase{"Negative", "-7,", -7},
                      NumberCase{"PlusSign", "+3", 3}, NumberCase{"SignOnly", "-", 0},
                      NumberCase{"Empty", "", 0}, NumberCase{"Huge", "99999999999999", 2147483647}),
    [](const auto& info) { return info.param.name; });

// The check before a caller's text is converted: exactly its hex digits.
TEST(IsHexText, AcceptsOnlyHexDigitsUpToTheLength) {
    EXPECT_TRUE(IsHexText("0123456789abcdefABCDEF", 22));
    EXPECT_TRUE(IsHexText("00A4ZZ", 4));  // what lies beyond the length is not looked at
    EXPECT_TRUE(IsHexText("", 0));
    EXPECT_FALSE(IsHexText("0G", 2));
    // A blank inside the text is not skipped, unlike the leading blanks of LeadingNumber.
    EXPECT_FALSE(IsHexText("00 4", 4));
    EXPECT_FALSE(IsHexText("00", 3));  // the NUL is not a digit, nor read past
    // A negative length is refused, while a length of zero is accepted because there is nothing to
    // object to.
    EXPECT_FALSE(IsHexText("00", -1));
}

// Unlike LeadingNumber, this one wraps and does not stop at a limit: 4294967297 is 2^32 + 1 and
// gives 1.
TEST(LeadingNumberWrapped, IsTheNumberModulo2To32) {
    EXPECT_EQ(LeadingNumberWrapped("3000000000"), 3000000000u);
    EXPECT_EQ(LeadingNumberWrapped("4294967297,x"), 1u);
    // This is 2^64 + 1, so the wrapping must also hold for numbers that do not fit in 64 bits.
    EXPECT_EQ(LeadingNumberWrapped("18446744073709551617"), 1u);
    EXPECT_EQ(LeadingNumberWrapped(" -1"), 0xFFFFFFFFu);
    // -3000000000 modulo 2^32 is 0x4D2FA200, and its low 16 bits are 0xA200.
    EXPECT_EQ(LeadingNumberWrapped("-3000000000") & 0xFFFF, 0xA200u);
    EXPECT_EQ(LeadingNumberWrapped("+70000"), 70000u);
    EXPECT_EQ(LeadingNumberWrapped("ttyS1"), 0u);
    EXPECT_EQ(LeadingNumberWrapped(nullptr), 0u);
}

// The codes are the numeric values of the Linux termios speed constants, written out so that the
// test doesn't lean on the header.
struct SpeedCase {
    const char* text;
    int code;
};

class BaudRateIDTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(BaudRateIDTest, MapsToTheTermiosCode) {
    EXPECT_EQ(BaudRateID(GetParam().text), GetParam().code) << GetParam().text;
}

// Only the leading number counts, so 9600,N,8,1 is treated as 9600. A number that is no listed
// speed, a word and an empty text all fall back to 15, the code for 38400.
INSTANTIATE_TEST_SUITE_P(Rows, BaudRateIDTest,
                         ::testing::Values(SpeedCase{"1200", 9}, SpeedCase{"1800", 10},
                                           SpeedCase{"2400", 11}, SpeedCase{"4800", 12},
                                           SpeedCase{"9600,N,8,1", 13}, SpeedCase{"19200", 14},
                                           SpeedCase{"38400", 15}, SpeedCase{"57600", 4097},
                                           SpeedCase{"115200", 4098}, SpeedCase{"230400", 4099},
                                           SpeedCase{"7", 15}, SpeedCase{"AUTO", 15},
                                           SpeedCase{"", 15}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores here, so
                             // 9600,N,8,1 becomes Text_9600_N_8_1. The prefix also gives the empty
                             // text a name.
                             std::string name = std::string("Text_") + info.param.text;
                             for (char& c : name) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace

// The table of meanings as C++ reads it: the rows that hold only for some
// requests, the rows for any request, and status words with X digits.
#include "tollrdr_sim/meanings.h"

#include <gtest/gtest.h>

#include "tollrdr_sim/number_text.h"

namespace tollrdr::sim {
namespace {

struct ReaderRow {
    int request;
    int code;
    const char* meaning;
};

TEST(Meanings, ReaderCodesDependOnTheRequest) {
    const ReaderRow rows[] = {
        {0x91, 4, "authentication failed: the key does not match the sector's"},
        {0x92, 8, "refused by the sector's access bits"},
        {0x90, 3, "no card"},
        // A card that left the field in the middle of a transaction.
        {0xA5, 3, "no card in the field"},
        {-1, 3, "no card in the field"},
        {0xA7, 192, "no SAM in the socket"},
        {0xA7, 193, "the SAM does not answer"},
        {0xA6, 193, ""},  // 193 means something only for a SAM reset
        {0x91, 1, "a key type the reader does not know"},
        {0x01, 1, "failure"},
        {-1, 9, ""},
    };
    for (const ReaderRow& r : rows) {
        EXPECT_EQ(meanings::readerCode(r.request, r.code), r.meaning)
            << "request " << r.request << " code " << r.code;
    }
}

TEST(Meanings, InterfaceAndLinkCodes) {
    EXPECT_EQ(meanings::interfaceCode(-2000), "other error");
    EXPECT_EQ(meanings::interfaceCode(-1001), "device occupied: another program holds the port");
    EXPECT_EQ(meanings::interfaceCode(7), "");
    EXPECT_EQ(meanings::linkCode(252), "no response from the reader in time");
    EXPECT_EQ(meanings::linkCode(253), "link to the reader not connected");
    EXPECT_EQ(meanings::linkCode(3), "");
}

TEST(Meanings, StatusWords) {
    const std::pair<uint16_t, const char*> rows[] = {
        {0x9000, "success"},
        {0x6A82, "file not found"},
        {0x6982, "security status not satisfied"},
        {0x6D00, "instruction not supported"},
        {0x6110, "more data to fetch (GET RESPONSE)"},
        {0x63C2, "verification failed (2 tries left)"},
        {0x6C08, "wrong length (08 is the right one)"},
        {0x6A99, ""},
    };
    for (const auto& [sw, meaning] : rows) EXPECT_EQ(meanings::statusWord(sw), meaning) << sw;
}

// The one number rule of both programs' command lines.
TEST(NumberText, DecimalWithLeadingZerosHexOnlyWith0x) {
    const std::pair<const char*, std::optional<long>> rows[] = {
        {"017", 17},    {"010", 10},  {"09", 9},       {"0", 0},        {"0x1F", 31},
        {"0X1f", 31},   {"255", 255}, {"256", {}},     {"", {}},        {"0x", {}},
        {"+4", {}},     {" 4", {}},   {"4 ", {}},      {"1e1", {}},     {"0o17", {}},
        {"-1", {}},     {"08x", {}},  {"0x100", {}},   {"99999999999999999999999", {}},
    };
    for (const auto& [text, value] : rows) EXPECT_EQ(parseNumber(text, 0, 255), value) << text;
    EXPECT_EQ(parseNumber("-05", -10, 10), -5);
    EXPECT_EQ(parseNumber("-11", -10, 10), std::nullopt);
    EXPECT_EQ(parseUnsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(parseUnsigned("18446744073709551616", UINT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace tollrdr::sim

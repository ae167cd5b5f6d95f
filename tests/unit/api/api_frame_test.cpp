// The parts of the reader API that need no reader: the error mapping, the
// texts of the codes (GBK bytes), the copy-out rule, the version text, the
// calls that ignore their arguments, and the access-key slot of a block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "JTCommonAPI.h"
#include "Vlink.h"
#include "tollrdr.h"

namespace {

TEST(ErrorMapping, KeepsInterfaceCodesAndMapsTheRestToOtherError) {
    for (int code : {0, -1, -2, -3, -100, -1000, -1001, -1002, -1003, -1004, -1005, -2000}) {
        EXPECT_EQ(ErrorMapping(code), code);
    }
    // Positive values and negative ones just beside a kept code, such as -4 after -3, all fall to
    // -2000, so the mapping must go by exact values and not by a range.
    for (int code : {197, 252, 253, -25, 7, 1, 255, -254, -253, 0x9000, -4}) {
        EXPECT_EQ(ErrorMapping(code), -2000) << code;
    }
}

// A code and its expected text. Converting the literal stops at its first NUL, which is fine here
// because no text contains one.
struct TextRow {
    int code;
    std::string gbk;
};

// The texts as GBK bytes.
const TextRow kTexts[] = {
    {0, "\xd5\xfd\xb3\xa3"},
    {-1, "\xce\xde\xbf\xa8"},
    {-2, "\xb4\xf2\xbf\xaa\xbf\xa8\xc6\xac\xca\xa7\xb0\xdc"},
    {-3, "\xb9\xd8\xb1\xd5\xbf\xa8\xc6\xac\xca\xa7\xb0\xdc"},
    {-100, "\xc9\xe8\xb1\xb8\xce\xde\xcf\xec\xd3\xa6"},
    {-1000, "\xb4\xab\xc8\xeb\xb2\xce\xca\xfd\xb4\xed\xce\xf3"},
    {-1001, "\xc9\xe8\xb1\xb8\xb1\xbb\xd5\xbc\xd3\xc3"},
    {-1002, "\xc9\xe8\xb1\xb8\xb4\xf2\xbf\xaa\xca\xa7\xb0\xdc"},
    {-1003, "\xba\xec\xc9\xab\xb5\xc6\xc9\xe8\xd6\xc3\xb4\xed\xce\xf3"},
    {-1004, "\xc2\xcc\xc9\xab\xb5\xc6\xc9\xe8\xd6\xc3\xb4\xed\xce\xf3"},
    {-1005, "\xc0\xb6\xc9\xab\xb5\xc6\xc9\xe8\xd6\xc3\xb4\xed\xce\xf3"},
    {-2000, "\xc6\xe4\xcb\xfb\xb4\xed\xce\xf3"},
    {12345, "\xd4\xa4\xc1\xf4"},
    {1, "\xd4\xa4\xc1\xf4"},
};

// The buffer starts full of 'Z', so a byte that the call leaves unwritten shows up in the padding
// check. The last two rows, 12345 and 1, expect the same bytes: codes without a text of their own
// share one fallback.
TEST(StatusMsg, GivesTheGbkTextOfEveryCode) {
    for (const TextRow& row : kTexts) {
        char text[64];
        std::memset(text, 'Z', sizeof text);
        EXPECT_EQ(JT_GetStatusMsg(row.code, text, sizeof text), 0);
        EXPECT_EQ(std::string(text), row.gbk) << row.code;
        // The rest of the buffer is NUL.
        for (size_t i = row.gbk.size(); i < sizeof text; ++i) ASSERT_EQ(text[i], '\0') << i;
    }
}

// The copy-out rule on a buffer of n bytes (followed by guard bytes that
// must stay untouched).
struct CopyRow {
    const char* text;
    // The size given to the call; the buffer itself is made 4 bytes larger to hold the guard.
    int n;
    std::string expected;  // all n bytes
};

// At most n - 1 characters are copied and the rest is filled with NUL: "abc" into 5 bytes gives
// two NULs, into 3 bytes only "ab", into 1 byte nothing but the NUL. The expected strings are
// built with a length because a plain literal would end at its first NUL.
const CopyRow kCopies[] = {
    {"abc", 5, std::string("abc\0\0", 5)}, {"abc", 4, std::string("abc\0", 4)},
    {"abc", 3, std::string("ab\0", 3)},    {"abc", 1, std::string("\0", 1)},
    {"", 2, std::string("\0\0", 2)},
};

TEST(CopyOutText, AlwaysEndsWithNulAndStaysInItsBuffer) {
    for (const CopyRow& row : kCopies) {
        // Four 'G' bytes follow the n usable ones, so a terminator written at index n instead of n
        // - 1 breaks the guard.
        std::vector<char> buffer(row.n + 4, 'G');
        lCopyOutText(buffer.data(), row.n, row.text);
        EXPECT_EQ(std::string(buffer.data(), row.n), row.expected) << row.text << " " << row.n;
        EXPECT_EQ(std::string(buffer.data() + row.n, 4), "GGGG");
    }
}

// With a size of zero or less there is no room even for the terminator, so nothing may be written.
TEST(CopyOutText, LeavesAnEmptyBufferAlone) {
    char buffer[2] = {'G', 'G'};
    lCopyOutText(buffer, 0, "abc");
    lCopyOutText(buffer, -5, "abc");
    EXPECT_EQ(buffer[0], 'G');
}

// The text of -1000 is 12 bytes, six characters of two bytes each. A 12-byte buffer leaves room
// for 11, so the last character loses its second byte. In the 5-byte case the cut falls between
// two characters: 4 bytes and the NUL.
TEST(StatusMsg, CutsAtTheBufferEvenInsideACharacter) {
    char text[12];
    EXPECT_EQ(JT_GetStatusMsg(-1000, text, 12), 0);
    EXPECT_EQ(std::string(text), std::string("\xb4\xab\xc8\xeb\xb2\xce\xca\xfd\xb4\xed\xce"));
    char five[5];
    EXPECT_EQ(JT_GetStatusMsg(-1003, five, 5), 0);
    EXPECT_EQ(std::string(five, 5), std::string("\xba\xec\xc9\xab\0", 5));
}

TEST(Version, IsTheBuildsVersionText) {
    char text[100];
    EXPECT_EQ(JT_GetVersion(text, sizeof text), 0);
    EXPECT_STREQ(text, "DLL_KMT_V4.0.0.4");
    // Eight bytes hold the 7 characters of "DLL_KMT" and the NUL; the cut text still counts as
    // success.
    char shorter[8];
    EXPECT_EQ(JT_GetVersion(shorter, sizeof shorter), 0);
    EXPECT_STREQ(shorter, "DLL_KMT");
}

// Null pointers, negative numbers and ordinary values must all give the same answer, so the calls
// cannot depend on their arguments.
TEST(IgnoredCalls, ReturnZeroForAnything) {
    EXPECT_EQ(JT_SetInitPPS(77, nullptr), 0);
    EXPECT_EQ(JT_SetInitTimeOut(-3, nullptr), 0);
    char text[] = "9600";
    EXPECT_EQ(JT_SetInitPPS(1, text), 0);
    EXPECT_EQ(JT_SetInitTimeOut(1, text), 0);
}

// No reader is opened here, so 42 names none. The codes differ by call: JT_OpenCard answers -2000
// where the others answer -1000. The output buffers are filled beforehand to show that they stay
// as they were; the received length is the exception and is set to 0.
TEST(UnknownHandle, AnswersBadArgumentAndTouchesNothing) {
    EXPECT_EQ(JT_GetLastError(42), -1000);
    EXPECT_EQ(JT_CloseReader(42), -1000);
    EXPECT_EQ(JT_ResetRF(42), -1000);
    int place = 0;
    char number[9] = "--------";
    EXPECT_EQ(JT_OpenCard(42, &place, number), -2000);
    EXPECT_STREQ(number, "--------");
    BYTE response[4] = {1, 2, 3, 4};
    BYTE request[1] = {0x61};
    int got = 7;
    EXPECT_EQ(VlinkSet::PXDReaderAPI(42, request, 1, response, 3000, &got), -1000);
    EXPECT_EQ(response[0], 1);
    EXPECT_EQ(got, 0);
    BYTE key[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(VlinkSet::GetAccessKey(42, false, 4, key));
    EXPECT_EQ(key[0], 9);
}

// Each call has one bad argument: a mode on either side of zero with a usable port, then the
// accepted mode with a null port.
TEST(OpenReader, RefusesAModeOtherThanZeroAndANullPort) {
    char port[] = "COM1";
    EXPECT_EQ(JT_OpenReader(1, port), -1000);
    EXPECT_EQ(JT_OpenReader(-1, port), -1000);
    EXPECT_EQ(JT_OpenReader(0, nullptr), -1000);
}

struct SectorRow {
    int block;
    int sector;
};

TEST(AccessKeySlot, SectorOfEveryBlockKind) {
    // The rows sit on the edges of the two sector sizes. Up to block 127 a sector has 4 blocks, so
    // 127 / 4 gives 31. From 128 on it has 16: block 239 gives 32 + 111 / 16 = 38 and block 240
    // gives 32 + 112 / 16 = 39.
    const SectorRow rows[] = {{0, 0},    {3, 0},    {4, 1},    {127, 31}, {128, 32},
                              {143, 32}, {144, 33}, {239, 38}, {240, 39}, {255, 39}};
    for (const SectorRow& row : rows) {
        EXPECT_EQ(VlinkSet::AccessKeySector(static_cast<BYTE>(row.block)), row.sector) << row.block;
    }
}

TEST(SamSlot, UnmappedSlotIsItself) {
    // No configuration file in a unit test's directory: nothing is mapped.
    EXPECT_EQ(VlinkSet::MapSAMSlot(1), 1);
    EXPECT_EQ(VlinkSet::MapSAMSlot(4), 4);
}

}  // namespace

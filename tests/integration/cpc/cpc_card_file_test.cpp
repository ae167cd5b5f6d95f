// The reader's own card-file requests: JT_ReadFile / JT_WriteFile (interface
// codes, last error) and ReadCardFile / WriteCardFile (raw results), the
// identifier's byte order, block counts and the reader's answers.
#include <gtest/gtest.h>

#include "cpc_lane.h"

namespace tollrdr::itest {
namespace {

using CpcCardFileTest = CpcLaneTest;

// The request record is the code 13, the start block, the identifier low byte, its high byte and
// the block count, so 0x1234 goes out as 34 12.
TEST_F(CpcCardFileTest, JtReadFileSendsTheIdentifierLowByteFirst) {
    startLane();
    Bytes buffer(48, 0);
    // The 7 shows up in the log message but has no byte in the request. Three blocks of 16 bytes
    // fill the 48-byte buffer.
    lane()->JT_ReadFile(handle(), 0x1234, 7, 2, 3, buffer.data());
    EXPECT_EQ(callRecords(), std::vector<Bytes>{bytes("13 02 34 12 03")});
    EXPECT_EQ(lane().handleMessages().back(), "Handle 1 : JT_ReadFile 0x1234, 7, 2, 3");
    // An expected list with a single record works here because callRecords() hands out what was
    // sent since it was last called, so the first read is no longer in it.
    lane()->JT_ReadFile(handle(), 0x0102, 0, 0, 1, buffer.data());
    EXPECT_EQ(callRecords(), std::vector<Bytes>{bytes("13 00 02 01 01")});
}

TEST_F(CpcCardFileTest, ReadsAndWritesWholeBlocksOfTheFile) {
    startLane();
    const Bytes trace = counting(512, 3);
    card().setFile(CpcCard::kTraceFile, trace);
    // The buffer is two blocks longer than the read and filled with 0xEE, so a copy running past
    // the requested 32 bytes would show.
    Bytes buffer(64, 0xEE);
    // Start block 1 and count 2 select file bytes 16 to 47, as a block is 16 bytes.
    EXPECT_EQ(lane()->JT_ReadFile(handle(), 0xEF02, 0, 1, 2, buffer.data()), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32),
              Bytes(trace.begin() + 16, trace.begin() + 48));
    EXPECT_EQ(Bytes(buffer.begin() + 32, buffer.end()), Bytes(32, 0xEE));

    const Bytes data = counting(32, 0x40);
    // The call gets its own copy, so data stays the reference for both the request and the stored
    // file.
    Bytes in = data;
    // Start block 4 lands at byte 64 of the fee file, and two blocks end at byte 96. As with the
    // read, the argument after the identifier (9) is logged but not sent.
    EXPECT_EQ(lane()->JT_WriteFile(handle(), 0xEF04, 9, 4, 2, in.data()), 0);
    EXPECT_EQ(callRecords().back(), concat(bytes("14 04 04 EF 02"), data));
    const Bytes fee = card().file(CpcCard::kFeeFile);
    EXPECT_EQ(Bytes(fee.begin() + 64, fee.begin() + 96), data);
    EXPECT_EQ(lane().handleMessages().back(), "Handle 1 : JT_WriteFile 0xEF04, 9, 4, 2");
}

TEST_F(CpcCardFileTest, RawFunctionsLogTheIdentifierAndReportTheCount) {
    startLane();
    // The raw functions take the identifier as two bytes already in sending order: 02 EF is sent
    // as it stands and logged as 0xEF02.
    uint8_t maid[2] = {0x02, 0xEF};
    uint8_t count = 0xEE;
    Bytes buffer(16 * 15, 0);
    // The start block is cut to its low byte, so 0x101 is both sent and logged as 1.
    EXPECT_EQ(lane()->ReadCardFile(handle(), 0, maid, 0x101, 15, &count, buffer.data()), 0);
    EXPECT_EQ(count, 15);
    EXPECT_EQ(callRecords(), std::vector<Bytes>{bytes("13 01 02 EF 0F")});
    EXPECT_EQ(lane().handleMessages().back(), "Handle 1 : ReadCardFile 0xEF02, 1, 15");

    // Refilling count makes sure the 1 checked below comes from the write and not from the earlier
    // read.
    count = 0xEE;
    EXPECT_EQ(lane()->WriteCardFile(handle(), 0, maid, 2, buffer.data(), 1, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(lane().handleMessages().back(), "Handle 1 : WriteCardFile 0xEF02, 2, 1");
}

// One block count with the result each interface gives for it. The request is written in its read
// form; the test derives the write form from it.
struct BlockCountRow {
    const char* name;
    int blockCount;
    int jtResult;
    int rawResult;
    const char* request;  // nullptr: nothing is sent
};

// GoogleTest finds this overload through the row's namespace and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const BlockCountRow& row, std::ostream* os) { *os << row.name; }

class CpcBlockCountTest : public CpcLaneTest,
                          public ::testing::WithParamInterface<BlockCountRow> {};

// Runs the same count through all four functions and collects the records after each call, so that
// each request can be checked on its own.
TEST_P(CpcBlockCountTest, CountAbove15IsRefusedAndOnlyTheLowByteCounts) {
    const BlockCountRow& row = GetParam();
    startLane();
    Bytes buffer(16 * 16, 0xEE);
    uint8_t maid[2] = {0x02, 0xEF};
    uint8_t count = 0xEE;
    EXPECT_EQ(lane()->JT_ReadFile(handle(), 0xEF02, 0, 0, row.blockCount, buffer.data()),
              row.jtResult);
    // A refused count gives -2000 from the JT function but leaves the last error at 0, since no
    // reader code is involved. The raw function reports the refusal directly as 5.
    EXPECT_EQ(lane()->JT_GetLastError(handle()), 0);
    const auto jtRecords = callRecords();
    EXPECT_EQ(lane()->ReadCardFile(handle(), 0, maid, 0, row.blockCount, &count, buffer.data()),
              row.rawResult);
    const auto rawRecords = callRecords();
    // Kept aside because count is refilled for the write before either value is checked.
    const uint8_t readCount = count;
    EXPECT_EQ(lane()->JT_WriteFile(handle(), 0xEF02, 0, 0, row.blockCount, buffer.data()),
              row.jtResult);
    EXPECT_EQ(lane()->JT_GetLastError(handle()), 0);
    const auto writeRecords = callRecords();
    count = 0xEE;
    EXPECT_EQ(lane()->WriteCardFile(handle(), 0, maid, 0, buffer.data(), row.blockCount, &count),
              row.rawResult);
    const auto rawWriteRecords = callRecords();
    if (row.request == nullptr) {
        EXPECT_TRUE(jtRecords.empty());
        EXPECT_TRUE(rawRecords.empty());
        EXPECT_TRUE(writeRecords.empty());
        EXPECT_TRUE(rawWriteRecords.empty());
        EXPECT_EQ(readCount, 0xEE) << "a refused read writes nothing";
        EXPECT_EQ(count, 0xEE) << "a refused write writes nothing";
    } else {
        EXPECT_EQ(jtRecords, std::vector<Bytes>{bytes(row.request)});
        EXPECT_EQ(rawRecords, std::vector<Bytes>{bytes(row.request)});
        for (const auto* records : {&writeRecords, &rawWriteRecords}) {
            // Stops the test before front() is used on an empty list.
            ASSERT_EQ(records->size(), 1u);
            Bytes head = bytes(row.request);
            // A write request has the same five-byte head as a read apart from its code.
            head[0] = 0x14;
            EXPECT_EQ(Bytes(records->front().begin(), records->front().begin() + 5), head);
            // The data length follows the count byte that was sent, not the caller's argument: 271
            // gives 5 + 16 * 15 = 245 bytes, 256 gives the head alone.
            EXPECT_EQ(records->front().size(), 5u + 16u * head[4]);
        }
    }
}

// The limit is applied after the cut to one byte: 16 stays 0x10 and is refused, while 256 (0x100)
// becomes 0 and 271 (0x10F) becomes 15, and both are sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpcBlockCountTest,
    ::testing::Values(BlockCountRow{"fifteen", 15, 0, 0, "13 00 02 EF 0F"},
                      BlockCountRow{"sixteen", 16, -2000, 5, nullptr},
                      BlockCountRow{"count_256_is_zero", 256, 0, 0, "13 00 02 EF 00"},
                      BlockCountRow{"count_271_is_15", 271, 0, 0, "13 00 02 EF 0F"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader answers a read with another block count: nothing is copied.
TEST_F(CpcCardFileTest, AnotherBlockCountFromTheReaderIsRefused) {
    startLane();
    lane().sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (request[0] != 0x13) return std::nullopt;
        // The sixth byte is the block count. Three blocks with their full 48 data bytes make the
        // count the only mismatch with the four requested.
        return concat(bytes("13 00 00 00 00 03"), Bytes(48, 0x77));
    });
    Bytes buffer(64, 0xEE);
    uint8_t maid[2] = {0x02, 0xEF};
    uint8_t count = 0xEE;
    // The raw call goes first, so the last error is still untouched when it is checked; the JT
    // call then turns the same code 7 into -2000 plus a last error.
    EXPECT_EQ(lane()->ReadCardFile(handle(), 0, maid, 0, 4, &count, buffer.data()), 7);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(lane()->JT_GetLastError(handle()), 0) << "the raw functions keep no last error";
    EXPECT_EQ(lane()->JT_ReadFile(handle(), 0xEF02, 0, 0, 4, buffer.data()), -2000);
    EXPECT_EQ(lane()->JT_GetLastError(handle()), 7);
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
}

// The response holds the right count but fewer data bytes than it claims.
TEST_F(CpcCardFileTest, ShortDataIsAnIncompleteResponse) {
    startLane();
    lane().sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (request[0] != 0x13) return std::nullopt;
        // Two blocks need 32 data bytes but 20 follow. The count matches the request, so the
        // failure is 252 and not 7, and not even the 20 bytes that came are copied.
        return concat(bytes("13 00 00 00 00 02"), Bytes(20, 0x77));
    });
    Bytes buffer(64, 0xEE);
    EXPECT_EQ(lane()->JT_ReadFile(handle(), 0xEF02, 0, 0, 2, buffer.data()), -2000);
    EXPECT_EQ(lane()->JT_GetLastError(handle()), 252);
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
}

// The request code picks both the function pair under test and the request whose return code is
// overridden.
struct ReaderFailureRow {
    const char* name;
    uint8_t requestCode;
};

void PrintTo(const ReaderFailureRow& row, std::ostream* os) { *os << row.name; }

class CpcFileRequestFailureTest : public CpcLaneTest,
                                  public ::testing::WithParamInterface<ReaderFailureRow> {};

TEST_P(CpcFileRequestFailureTest, ReaderCodeIsTheRawResultAndTheLastError) {
    const uint8_t code = GetParam().requestCode;
    const bool write = code == 0x14;
    startLane();
    Bytes buffer(32, 0xEE);
    uint8_t maid[2] = {0x02, 0xEF};
    uint8_t count = 0xEE;
    // The raw and JT calls get different codes, 0x31 and 0x32, so the last error checked at the
    // end can only come from the second one.
    lane().sim().overrideReturnCode(code, 0x31, 1);
    const int raw = write ? lane()->WriteCardFile(handle(), 0, maid, 0, buffer.data(), 1, &count)
                          : lane()->ReadCardFile(handle(), 0, maid, 0, 1, &count, buffer.data());
    EXPECT_EQ(raw, 0x31);
    // Once a request has been sent, a failure sets count to 0, unlike a refused block count, which
    // leaves it alone.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(lane()->JT_GetLastError(handle()), 0);

    lane().sim().overrideReturnCode(code, 0x32, 1);
    const int jt = write ? lane()->JT_WriteFile(handle(), 0xEF02, 0, 0, 1, buffer.data())
                         : lane()->JT_ReadFile(handle(), 0xEF02, 0, 0, 1, buffer.data());
    EXPECT_EQ(jt, -2000);
    EXPECT_EQ(lane()->JT_GetLastError(handle()), 0x32);
    EXPECT_EQ(buffer, Bytes(32, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Cases, CpcFileRequestFailureTest,
                         ::testing::Values(ReaderFailureRow{"read", 0x13},
                                           ReaderFailureRow{"write", 0x14}),
                         [](const auto& info) { return std::string(info.param.name); });

// Linux builds send a write whose identifier has a zero high byte.
TEST_F(CpcCardFileTest, WriteWithZeroHighByteIsSent) {
    startLane();
    Bytes data(16, 0x01);
    // Identifier 0x0002 goes out as 02 00, followed by the count and one block of data.
    lane()->JT_WriteFile(handle(), 0x0002, 0, 0, 1, data.data());
    EXPECT_EQ(callRecords(), std::vector<Bytes>{concat(bytes("14 00 02 00 01"), data)});
}

TEST_F(CpcCardFileTest, HandleNotOpen) {
    startLane();
    Bytes buffer(16, 0);
    uint8_t maid[2] = {0x02, 0xEF};
    uint8_t count = 0xEE;
    // An unopened handle gives -1000 from both interfaces, apart from the -2000 the JT functions
    // use for other failures.
    EXPECT_EQ(lane()->JT_ReadFile(handle() + 1, 0xEF02, 0, 0, 1, buffer.data()), -1000);
    EXPECT_EQ(lane()->ReadCardFile(handle() + 1, 0, maid, 0, 1, &count, buffer.data()), -1000);
    EXPECT_EQ(lane()->JT_WriteFile(handle() + 1, 0xEF02, 0, 0, 1, buffer.data()), -1000);
    EXPECT_EQ(lane()->WriteCardFile(handle() + 1, 0, maid, 0, buffer.data(), 1, &count), -1000);
    EXPECT_EQ(count, 0);
    // This looks at the lane's whole record list, so it also requires that nothing was sent before
    // these calls.
    EXPECT_TRUE(lane().records().empty());
}

// The count a write hands out is the reader's, not compared with the one
// sent.
TEST_F(CpcCardFileTest, WriteCountIsWhatTheReaderReports) {
    startLane();
    lane().sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (request[0] != 0x14) return std::nullopt;
        // A write reply ends with its block count and carries no data. It claims 3 blocks although
        // 1 was sent; the same kind of mismatch makes a read fail with 7.
        return bytes("14 00 00 00 00 03");
    });
    Bytes data(16, 0x5A);
    uint8_t maid[2] = {0x02, 0xEF};
    uint8_t count = 0xEE;
    EXPECT_EQ(lane()->WriteCardFile(handle(), 0, maid, 0, data.data(), 1, &count), 0);
    EXPECT_EQ(count, 3);
    // The JT function has no count to hand out, so the differing number goes unnoticed and the
    // write still succeeds.
    EXPECT_EQ(lane()->JT_WriteFile(handle(), 0xEF02, 0, 0, 1, data.data()), 0);
    EXPECT_EQ(lane()->JT_GetLastError(handle()), 0);
}

}  // namespace
}  // namespace tollrdr::itest

// The pass-card files: the identity and short file 2, the four elementary
// files (chunked reads, single writes and their limits) and the clearing of
// the trace and fee files.
#include <gtest/gtest.h>

#include <climits>

#include "cpc_lane.h"

namespace tollrdr::itest {
namespace {

using CpcMfTest = CpcLaneTest;

// Drives the library's pass-card functions against a simulated card and checks three things for a
// call: the request records that reached the reader, the bytes handed back and the line logged.
// The usual path is to start a lane, put known contents into the card's files, make the
// application directory current where elementary files are used, clear the records and then call.
// Reading the records through callRecords() also clears them, so calls made one after another can
// be checked separately. The elementary-file tests are written once and run over a table of rows,
// one row for each file.
TEST_F(CpcMfTest, HandsOutTheIdentityAndShortFile2) {
    startLane();
    card().setFile(CpcCard::kShortFile2, bytes("5A A5"));
    Mf mf;
    ASSERT_EQ(readMf(mf), 0);
    EXPECT_EQ(hex(Bytes(mf.issueId.begin(), mf.issueId.end())), "00 01 02 03 04 05 06 07");
    EXPECT_EQ(hex(Bytes(mf.appNo.begin(), mf.appNo.end())), "08 09 0A 0B 0C 0D 0E 0F");
    EXPECT_EQ(mf.byte16, 0x10);
    EXPECT_EQ(hex(Bytes(mf.bytes17.begin(), mf.bytes17.end())), "11 12 13 14");
    EXPECT_EQ(hex(Bytes(mf.bytes21.begin(), mf.bytes21.end())), "15 16 17 18");
    EXPECT_EQ(mf.sf2Byte0, 0x5A);
    EXPECT_EQ(mf.sf2Byte1, 0xA5);
    EXPECT_EQ(lane().handleMessages().back(), "Handle 1 : read_cpc_mf");
}

// The identity kept for the authentications shows in what card_extend_auth
// sends the PSAM: the application number, then issuer bytes 0 to 3 twice.
Bytes keptIdentity(Lane& lane, int handle) {
    // The identity cannot be read back through the API, so it is taken from the PSAM request
    // instead. The call's own result is ignored, because only the record it sends matters here.
    lane.clearRecords();
    lane->card_extend_auth(handle);
    for (const Bytes& r : lane.records()) {
        // The 4-byte record header, a 5-byte APDU header and 16 data bytes make 25 bytes, and the
        // data starts at 4 + 5 = 9. The size is compared first, so the indexed bytes exist.
        if (r.size() == 4 + 5 + 16 && r[0] == 0xA6 && r[4] == 0x80 && r[5] == 0x1A) {
            return Bytes(r.begin() + 9, r.end());
        }
    }
    // No matching request gives an empty result, which differs from the 16 bytes the callers
    // expect, so their comparison fails rather than passing by accident.
    return {};
}

// No read_cpc_mf comes before the authentication here, so the 16 bytes sent are the state the
// reader starts with.
TEST_F(CpcMfTest, IdentityIsZeroBeforeAnyRead) {
    startLane();
    ASSERT_EQ(lane()->psamStartUp(handle()), 0);
    EXPECT_EQ(keptIdentity(lane(), handle()), Bytes(16, 0));
}

TEST_F(CpcMfTest, IdentityIsKeptForTheAuthentications) {
    startLane();
    ASSERT_EQ(readMf(), 0);
    ASSERT_EQ(lane()->psamStartUp(handle()), 0);
    EXPECT_EQ(keptIdentity(lane(), handle()),
              bytes("08 09 0A 0B 0C 0D 0E 0F 00 01 02 03 00 01 02 03"));
}

TEST_F(CpcMfTest, FailingFirstReadWritesNothingAndKeepsTheOldIdentity) {
    startLane();
    ASSERT_EQ(readMf(), 0);
    lane().clearRecords();
    // The card now holds a different identity, starting at 80, so a failed read that still
    // replaced the kept one would show in the last check.
    card().setFile(CpcCard::kIdentityFile, counting(30, 0x80));
    // P1 81 has bit 8 set and names short file 1, so this hits the identity read and leaves the
    // read of short file 2 alone.
    failCardCommand(bytes("00 B0 81"), 0x6A82);
    Mf mf;
    // Status words come back as plain numbers: 0x6A82 is 27266.
    EXPECT_EQ(readMf(mf), 27266);
    EXPECT_EQ(mf.issueId, (std::array<uint8_t, 8>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(mf.sf2Byte0, 0xEE);
    EXPECT_EQ(callRecords().size(), 1u) << "stops at the first failing command";
    ASSERT_EQ(lane()->psamStartUp(handle()), 0);
    EXPECT_EQ(keptIdentity(lane(), handle()),
              bytes("08 09 0A 0B 0C 0D 0E 0F 00 01 02 03 00 01 02 03"));
}

TEST_F(CpcMfTest, FailingSecondReadKeepsWhatTheFirstGave) {
    startLane();
    // A status word of 0000 must not be returned as it is, since 0 means success to the caller.
    // The result expected is -1.
    failCardCommand(bytes("00 B0 82"), 0x0000);
    Mf mf;
    EXPECT_EQ(readMf(mf), -1);
    // The outputs of the first read are already filled when the second one fails, so a caller can
    // see a new identity together with an error result. The two bytes of short file 2 keep their
    // 0xEE fill.
    EXPECT_EQ(mf.issueId[7], 0x07);
    EXPECT_EQ(mf.bytes21[3], 0x18);
    EXPECT_EQ(mf.sf2Byte0, 0xEE);
    EXPECT_EQ(mf.sf2Byte1, 0xEE);
    ASSERT_EQ(lane()->psamStartUp(handle()), 0);
    EXPECT_EQ(keptIdentity(lane(), handle()),
              bytes("08 09 0A 0B 0C 0D 0E 0F 00 01 02 03 00 01 02 03"));
}

TEST_F(CpcMfTest, SwitchRsWritesTheLowByteToShortFile2) {
    startLane();
    // 0x101 does not fit in one byte, and only its low byte 01 is sent. The update goes to short
    // file 2 (P1 82) at offset 1, so byte 0 of the file keeps its value.
    EXPECT_EQ(lane()->cpc_switchrs(handle(), 0x101), 0);
    EXPECT_EQ(callRecords(), std::vector<Bytes>{bytes("A5 00 00 06 00 D6 82 01 01 01")});
    EXPECT_EQ(card().file(CpcCard::kShortFile2), bytes("00 01"));
    EXPECT_EQ(lane().handleMessages().back(), "Handle 1 : cpc_switchrs");
}

// ---- Elementary files ----

using ReadFn = int (*)(int, int, unsigned char*, int);
using WriteFn = int (*)(int, int, const unsigned char*, int);

// One elementary file and the functions that serve it. The functions are named by pointers to
// members of Api, because the table is built before a library is loaded and the addresses are
// known only once a lane has filled its Api.
struct EfRow {
    const char* name;
    uint16_t fileId;
    ReadFn Api::*read;
    WriteFn Api::*write;
    const char* readLog;
    const char* writeLog;  // printf format of the write's line
    bool limited;          // writes at most 128 bytes below offset 512
};

// gtest finds this by argument lookup and prints the row's name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const EfRow& row, std::ostream* os) { *os << row.name; }

// Runs each test body against the file named by the current row. The read and write helpers hide
// which pair of functions is called, so the bodies stay free of file names.
class CpcEfTest : public CpcLaneTest, public ::testing::WithParamInterface<EfRow> {
protected:
    int read(int offset, Bytes& buffer, int length) {
        // The dot binds tighter than .*, so GetParam().read is evaluated first, then picks the
        // function out of this lane's Api. The outer parentheses are needed before the call.
        return (lane().api().*GetParam().read)(handle(), offset, buffer.data(), length);
    }
    // The data is taken by value because the API wants a non-const pointer. This also lets callers
    // pass temporaries.
    int write(int offset, Bytes data, int length) {
        return (lane().api().*GetParam().write)(handle(), offset, data.data(), length);
    }
    // Starts the lane with the file at 512 bytes of `contents_` and the
    // application directory current.
    void startWithFile() {
        startLane();
        card().setFile(GetParam().fileId, contents_);
        // Without this the master file stays current and selecting an elementary file fails with
        // 6A82. The records it causes are dropped below, so tests count only those of their own
        // call.
        ASSERT_EQ(lane()->SelectDF(handle()), 0);
        lane().clearRecords();
    }
    std::string writeLog(int offset, int length) {
        char line[96];
        // The format comes from the row. The one for EF03 has no conversions, and printf ignores
        // the surplus arguments, so one call serves all rows.
        std::snprintf(line, sizeof line, GetParam().writeLog, offset, length);
        return std::string("Handle 1 : ") + line;
    }

    // Byte i is 1 + 7i modulo 256, so neighbouring 128-byte chunks differ: offset 0 holds 01 and
    // offset 128 holds 81. A chunk stored one place off is noticed.
    const Bytes contents_ = counting(512, 1);
};

// 300 bytes come as 128 + 128 + 44 with the offset in P1 P2.
TEST_P(CpcEfTest, ReadIsChunkedAt128Bytes) {
    startWithFile();
    Bytes buffer(320, 0xEE);
    EXPECT_EQ(read(0, buffer, 300), 0);
    EXPECT_EQ(callRecords(),
              (std::vector<Bytes>{
                  selectRequest(GetParam().fileId), bytes("A5 00 00 05 00 B0 00 00 80"),
                  bytes("A5 00 00 05 00 B0 00 80 80"), bytes("A5 00 00 05 00 B0 01 00 2C")}));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 300),
              Bytes(contents_.begin(), contents_.begin() + 300));
    // The 20 bytes past the requested length are a guard against a last chunk written at full
    // size.
    EXPECT_EQ(Bytes(buffer.begin() + 300, buffer.end()), Bytes(20, 0xEE));
    EXPECT_EQ(lane().handleMessages().back(), std::string("Handle 1 : ") + GetParam().readLog);
}

TEST_P(CpcEfTest, OffsetsAbove255GoToP1) {
    startWithFile();
    Bytes buffer(16, 0);
    // 520 is 0x0208, so P1 must be 02 and P2 08. The result is not checked, only the request.
    read(520, buffer, 10);  // beyond a 512-byte file: the card's answer is its own
    const auto records = callRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], bytes("A5 00 00 05 00 B0 02 08 0A"));
}

TEST_P(CpcEfTest, LengthZeroOnlySelects) {
    startWithFile();
    Bytes buffer(4, 0xEE);
    EXPECT_EQ(read(0, buffer, 0), 0);
    EXPECT_EQ(callRecords(), std::vector<Bytes>{selectRequest(GetParam().fileId)});
}

// A failing select ends the read with its status word, buffer untouched.
TEST_P(CpcEfTest, FailingSelectLeavesTheBufferAlone) {
    startLane();  // the master file is current: the elementary files are not found
    Bytes buffer(16, 0xEE);
    EXPECT_EQ(read(0, buffer, 16), 27266);
    EXPECT_EQ(callRecords().size(), 1u);
    EXPECT_EQ(buffer, Bytes(16, 0xEE));
}

TEST_P(CpcEfTest, FailingChunkKeepsWhatWasRead) {
    startWithFile();
    // Offset 0x80 is the second chunk, so the first 128 bytes have already arrived when the read
    // fails and 300 - 128 = 172 bytes stay untouched.
    failCardCommand(bytes("00 B0 00 80"), 0x6581);
    Bytes buffer(300, 0xEE);
    EXPECT_EQ(read(0, buffer, 300), 0x6581);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 128),
              Bytes(contents_.begin(), contents_.begin() + 128));
    EXPECT_EQ(Bytes(buffer.begin() + 128, buffer.end()), Bytes(172, 0xEE));
}

TEST_P(CpcEfTest, WriteIsOneUpdateBinary) {
    startWithFile();
    const Bytes data = counting(100, 9);
    // Offset 300 is 0x012C and the length 100 is 0x64, which gives the header 00 D6 01 2C 64.
    EXPECT_EQ(write(300, data, 100), 0);
    EXPECT_EQ(callRecords(),
              (std::vector<Bytes>{selectRequest(GetParam().fileId),
                                  cardRequest(concat(bytes("00 D6 01 2C 64"), data))}));
    const Bytes file = card().file(GetParam().fileId);
    EXPECT_EQ(Bytes(file.begin() + 300, file.begin() + 400), data);
    EXPECT_EQ(lane().handleMessages().back(), writeLog(300, 100));
}

struct LimitRow {
    const char* name;
    int offset;
    int length;
};

// Out-of-range writes of the trace and fee files: -1, nothing sent, but
// the line is logged. The two other files take them (the card decides).
TEST_P(CpcEfTest, WriteLimits) {
    startWithFile();
    for (const LimitRow& row : {LimitRow{"length_129", 0, 129}, LimitRow{"offset_512", 512, 1},
                                LimitRow{"offset_1000", 1000, 10}}) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that the check for an empty list cannot be upset by records of
        // the row before.
        lane().clearRecords();
        const int rc = write(row.offset, Bytes(200, 0x11), row.length);
        EXPECT_EQ(lane().handleMessages().back(), writeLog(row.offset, row.length));
        if (GetParam().limited) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(lane().records().empty());
        } else {
            // The select and one update went out. What the card answers is left open, so the
            // result is not checked for these files.
            EXPECT_EQ(lane().records().size(), 2u);
        }
    }
    lane().clearRecords();
    // The last byte a limited file accepts: offset 511 is 0x01FF and is still below 512.
    EXPECT_EQ(write(511, bytes("42"), 1), 0);
    EXPECT_EQ(callRecords().back(), cardRequest(bytes("00 D6 01 FF 01 42")));
}

// A negative length would make the write send bytes the caller never gave.
TEST_P(CpcEfTest, NegativeLengthIsRefused) {
    startWithFile();
    EXPECT_EQ(write(0, Bytes(4, 0x11), -1), -1);
    EXPECT_TRUE(lane().records().empty());
}

// P1 P2 carry the offset in 15 bits: an offset that is negative, of 0x8000
// or more, or whose bytes pass 0x7FFF would set bit 8 of P1, which names
// another file by its short identifier. Such calls send nothing and return
// -1 (the line is logged all the same), whatever the file; offset + length
// is not computed in int.
struct RangeRow {
    const char* name;
    int offset;
    int length;
};

TEST_P(CpcEfTest, OffsetsBeyondFifteenBitsAreRefused) {
    startWithFile();
    const RangeRow rows[] = {
        {"negative", -1, 1},
        {"negative_naming_ef01", -32512, 16},
        {"at_0x8000", 0x8000, 1},
        // Nothing to move, but the offset alone is out of reach: refused by
        // the offset's own check, not by the sum of offset and length.
        {"at_0x8000_nothing", 0x8000, 0},
        {"naming_sfi_4_nothing", 0x8400, 0},
        {"naming_sfi_4", 0x8400, 4},
        {"last_byte_past_0x7fff", 0x7FFF, 2},
        {"last_chunk_past_0x7fff", 0x7F90, 128},
        {"int_max", INT_MAX, 1},
        {"sum_past_int_max", 0x7FFF, INT_MAX},
        {"int_min", INT_MIN, 1},
    };
    for (const RangeRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes buffer(64, 0xEE);
        EXPECT_EQ(read(row.offset, buffer, row.length), -1);
        EXPECT_EQ(lane().handleMessages().back(), std::string("Handle 1 : ") + GetParam().readLog);
        EXPECT_EQ(buffer, Bytes(64, 0xEE));
        EXPECT_EQ(write(row.offset, Bytes(200, 0x11), row.length < 200 ? row.length : 16), -1);
        EXPECT_EQ(lane().handleMessages().back(),
                  writeLog(row.offset, row.length < 200 ? row.length : 16));
        EXPECT_TRUE(lane().records().empty());
    }
    EXPECT_EQ(lane()->JT_GetLastError(handle()), 0);
    EXPECT_EQ(card().file(GetParam().fileId), contents_);
}

// The last addressable bytes still go: a read ending exactly at 0x8000.
TEST_P(CpcEfTest, ReadsUpTo0x7FFFGo) {
    startWithFile();
    // A card whose file reaches that far.
    card().setApduHandler([](const Bytes& apdu) -> std::optional<ApduResponse> {
        if (apdu.size() == 5 && apdu[1] == 0xB0) {
            // The answer carries as many bytes as the request's length byte asks for. The round
            // parentheses matter: braces would make a vector of two elements.
            return ApduResponse::status(0x9000, Bytes(apdu[4], 0x5A));
        }
        // Other commands, such as the select, are left to the simulated card.
        return std::nullopt;
    });
    Bytes buffer(256, 0);
    read(0x7FFF, buffer, 1);
    // 0x7F00 + 256 is exactly 0x8000, so the last byte read is at 0x7FFF. It goes as two chunks,
    // at 7F00 and 7F80.
    read(0x7F00, buffer, 256);
    EXPECT_EQ(
        callRecords(),
        (std::vector<Bytes>{selectRequest(GetParam().fileId), bytes("A5 00 00 05 00 B0 7F FF 01"),
                            selectRequest(GetParam().fileId), bytes("A5 00 00 05 00 B0 7F 00 80"),
                            bytes("A5 00 00 05 00 B0 7F 80 80")}));
}

const EfRow kExFileRow{"exfile",
                       CpcCard::kExFile,
                       &Api::read_cpc_exfile,
                       &Api::write_cpc_exfile,
                       "read_cpc_exfile",
                       "write_cpc_exfile offset %d, length %d",
                       false};
const EfRow kTraceFileRow{"tracefile",
                          CpcCard::kTraceFile,
                          &Api::read_cpc_tracefile,
                          &Api::write_cpc_tracefile,
                          "read_cpc_tracefile",
                          "write_cpc_tracefile offset %d, length %d",
                          true};
// The write's log line for this file carries neither offset nor length, unlike the other three.
const EfRow kEf03Row{
    "ef03",           CpcCard::kEf03, &Api::read_cpc_ef03, &Api::write_cpc_ef03, "read_cpc_ef03",
    "write_cpc_ef03", false};
const EfRow kFeeFileRow{"feeinfo",
                        CpcCard::kFeeFile,
                        &Api::read_cpc_feeinfo,
                        &Api::write_cpc_feeinfo,
                        "read_cpc_feeinfo",
                        "write_cpc_feeinfo offset %d, length %d",
                        true};

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, CpcEfTest,
                         ::testing::Values(kExFileRow, kTraceFileRow, kEf03Row, kFeeFileRow),
                         [](const auto& info) { return std::string(info.param.name); });

// A suite of its own, so that it can be instantiated with just the rows whose limited flag is
// false. It inherits the helpers, but the CpcEfTest bodies are not run again for it.
class CpcUnlimitedEfTest : public CpcEfTest {};

// Ex-file and EF03 take up to what one command carries (Lc is one byte);
// a longer write is refused rather than cut to its length's low byte.
TEST_P(CpcUnlimitedEfTest, WritesUpToOneCommandsWorth) {
    startWithFile();
    // At each index this differs by 1 from contents_, so any byte written too far shows in the
    // comparison at the end.
    const Bytes data = counting(300, 2);
    EXPECT_EQ(write(0, data, 200), 0);
    EXPECT_EQ(callRecords().back(), cardRequest(concat(bytes("00 D6 00 00 C8"),
                                                       Bytes(data.begin(), data.begin() + 200))));
    EXPECT_EQ(write(0, data, 255), 0);
    EXPECT_EQ(callRecords().back(), cardRequest(concat(bytes("00 D6 00 00 FF"),
                                                       Bytes(data.begin(), data.begin() + 255))));
    // Cut to one byte, 256 would become 00 and 300 would become 2C, that is 44 bytes. Both must be
    // refused with nothing sent.
    for (int length : {256, 300}) {
        EXPECT_EQ(write(0, data, length), -1) << length;
        EXPECT_EQ(lane().handleMessages().back(), writeLog(0, length));
        EXPECT_TRUE(callRecords().empty()) << length;
    }
    const Bytes file = card().file(GetParam().fileId);
    EXPECT_EQ(Bytes(file.begin() + 255, file.begin() + 300),
              Bytes(contents_.begin() + 255, contents_.begin() + 300));
}

TEST_P(CpcUnlimitedEfTest, WritesUpTo0x7FFFGo) {
    startWithFile();
    write(0x7FFF, bytes("42"), 1);
    // 0x7F01 + 255 is 0x8000, so the longest possible write ends exactly on the last addressable
    // byte. The results are ignored, as the file on the card is far shorter.
    write(0x7F01, Bytes(255, 0x24), 255);
    EXPECT_EQ(callRecords(),
              (std::vector<Bytes>{selectRequest(GetParam().fileId),
                                  cardRequest(bytes("00 D6 7F FF 01 42")),
                                  selectRequest(GetParam().fileId),
                                  cardRequest(concat(bytes("00 D6 7F 01 FF"), Bytes(255, 0x24)))}));
}

INSTANTIATE_TEST_SUITE_P(Files, CpcUnlimitedEfTest, ::testing::Values(kExFileRow, kEf03Row),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Clearing ----

std::vector<Bytes> clearingOf(uint16_t fileId) {
    // The expected records for one file: the select, then four updates of 128 zero bytes at
    // offsets 0, 128, 256 and 384, which cover 512 bytes.
    std::vector<Bytes> out{selectRequest(fileId)};
    for (const char* head :
         {"00 D6 00 00 80", "00 D6 00 80 80", "00 D6 01 00 80", "00 D6 01 80 80"}) {
        out.push_back(cardRequest(concat(bytes(head), Bytes(128, 0))));
    }
    return out;
}

class CpcClearTest : public CpcLaneTest {
protected:
    void fillFiles() {
        for (uint16_t id :
             {CpcCard::kExFile, CpcCard::kTraceFile, CpcCard::kEf03, CpcCard::kFeeFile}) {
            // The fill is not zero, so a cleared file and an untouched one can be told apart
            // afterwards.
            card().setFile(id,
                           Bytes(id == CpcCard::kExFile || id == CpcCard::kEf03 ? 256 : 512, 0x99));
        }
        ASSERT_EQ(lane()->SelectDF(handle()), 0);
        lane().clearRecords();
    }
};

TEST_F(CpcClearTest, ClearsTraceThenFeeFileInEightUpdates) {
    startLane();
    fillFiles();
    EXPECT_EQ(lane()->set_cpc_clear(handle()), 0);
    auto expected = clearingOf(CpcCard::kTraceFile);
    for (auto& r : clearingOf(CpcCard::kFeeFile)) expected.push_back(r);
    EXPECT_EQ(callRecords(), expected);
    EXPECT_EQ(card().file(CpcCard::kTraceFile), Bytes(512, 0));
    EXPECT_EQ(card().file(CpcCard::kFeeFile), Bytes(512, 0));
    // Clearing must not spill into a neighbouring file, so EF03 keeps its fill.
    EXPECT_EQ(card().file(CpcCard::kEf03), Bytes(256, 0x99));
    EXPECT_EQ(lane().handleMessages().back(), "Handle 1 : set_cpc_clear");
}

TEST_F(CpcClearTest, StopsAtTheFirstFailure) {
    startLane();
    fillFiles();
    // This matches the third update, at offset 256.
    failCardCommand(bytes("00 D6 01 00"), 0x6581);
    EXPECT_EQ(lane()->set_cpc_clear(handle()), 0x6581);
    auto expected = clearingOf(CpcCard::kTraceFile);
    // The select and three updates are kept, the last being the one that failed. Nothing follows
    // it, neither the fourth update nor the fee file.
    expected.resize(4);
    EXPECT_EQ(callRecords(), expected);
    EXPECT_EQ(card().file(CpcCard::kFeeFile), Bytes(512, 0x99));
}

TEST_F(CpcClearTest, FailureInTheFeeFileLeavesTheTraceFileCleared) {
    startLane();
    fillFiles();
    card().setApduHandler([](const Bytes& apdu) -> std::optional<ApduResponse> {
        if (apdu == bytes("00 A4 00 00 02 EF 04")) return ApduResponse::status(0x6A82);
        return std::nullopt;
    });
    EXPECT_EQ(lane()->set_cpc_clear(handle()), 27266);
    // Five records clear the trace file and the sixth is the refused select. The clearing is not
    // undone, so a caller that gets an error may be left with one file cleared.
    EXPECT_EQ(callRecords().size(), 6u);
    EXPECT_EQ(card().file(CpcCard::kTraceFile), Bytes(512, 0));
    EXPECT_EQ(card().file(CpcCard::kFeeFile), Bytes(512, 0x99));
}

}  // namespace
}  // namespace tollrdr::itest

// M1 block access through the built libtollrdr_m1.so against the simulated
// reader and its M1 card: sector keys, block reads and writes, key types,
// key and data texts, the retry loop and the handles' own key tables.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "m1_lane.h"

namespace tollrdr::itest {
namespace {

M1Card::Key sectorKeyA(int sector) {
    return {0xA0, static_cast<uint8_t>(sector), 0x11, 0x22, 0x33, 0x44};
}
M1Card::Key sectorKeyB(int sector) {
    return {0xB0, static_cast<uint8_t>(sector), 0x55, 0x66, 0x77, 0x88};
}

M1Card::Block counting(uint8_t first, uint8_t step) {
    M1Card::Block block{};
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(first + i * step);
    return block;
}

// A trailer holding the two keys and access bits.
M1Card::Block trailer(const M1Card::Key& a, const M1Card::Key& b, const M1Card::AccessBits& bits) {
    M1Card::Block block{};
    std::copy(a.begin(), a.end(), block.begin());
    std::copy(bits.begin(), bits.end(), block.begin() + 6);
    std::copy(b.begin(), b.end(), block.begin() + 10);
    return block;
}
// A trailer read shows neither key where key B is a key: key A reads as
// zeros always, key B when it is not readable.
M1Card::Block asRead(M1Card::Block block, bool isTrailer) {
    if (isTrailer) {
        std::fill_n(block.begin(), 6, uint8_t{0});
        std::fill_n(block.begin() + 10, 6, uint8_t{0});
    }
    return block;
}

// ---- Blocks across the sector layout ----

struct LayoutRow {
    const char* name;
    int blockNo;    // as the caller passes it
    int cardBlock;  // the block it reaches
    int sector;     // whose key it uses
};
// Failure messages name a row instead of dumping its bytes.
void PrintTo(const LayoutRow& row, std::ostream* os) { *os << row.name; }

class M1LayoutTest : public M1LaneTest, public ::testing::WithParamInterface<LayoutRow> {};

// Every sector of the card and of the library's table holds its own keys, so
// a block reaching the wrong slot sends the wrong key and fails. Block 0 is
// the card maker's and read-only: its write reaches it with sector 0's key
// and is refused.
TEST_P(M1LayoutTest, ReadWriteReadBackWithTheSectorsKeys) {
    const LayoutRow& row = GetParam();
    startLane();
    for (int s = 0; s < 40; ++s) {
        card().setSectorKeys(s, sectorKeyA(s), sectorKeyB(s));
        card().setAccessBits(s, kKeyBUsable);
        ASSERT_EQ(loadKey(0, s, sectorKeyA(s)), 0);
        ASSERT_EQ(loadKey(1, s, sectorKeyB(s)), 0);
    }
    const bool isTrailer = row.cardBlock == M1Card::trailerOf(row.sector);
    const auto keyA = sectorKeyA(row.sector);
    const auto keyB = sectorKeyB(row.sector);
    const bool readOnly = row.cardBlock == 0;
    const M1Card::Block before = isTrailer ? trailer(keyA, keyB, kKeyBUsable) : counting(0x00, 1);
    const M1Card::Block after = isTrailer
                                    ? trailer(keyA, keyB, M1Card::encodeAccessBits({4, 4, 4, 3}))
                                    : counting(static_cast<uint8_t>(row.cardBlock), 17);
    const M1Card::Block stored = readOnly ? before : after;
    card().setBlock(row.cardBlock, before);
    lane().clearRecords();
    const auto wire = static_cast<uint8_t>(row.cardBlock);

    ReadResult first = read(0, row.blockNo);
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.text, hexText(asRead(before, isTrailer)));
    EXPECT_TRUE(first.pastEndUntouched);

    EXPECT_EQ(write(1, row.blockNo, after), readOnly ? -2000 : 0);
    EXPECT_EQ(card().block(row.cardBlock), stored);

    ReadResult again = read(0, row.blockNo);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.text, hexText(asRead(stored, isTrailer)));

    EXPECT_EQ(lane().records(), (std::vector<Bytes>{readRequest(wire, keyA, kTypeA),
                                                    writeRequest(wire, keyB, kTypeB, after),
                                                    readRequest(wire, keyA, kTypeA)}));
    EXPECT_EQ(lastError(), readOnly ? M1Card::kAccessDenied : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, M1LayoutTest,
    ::testing::Values(LayoutRow{"Block4", 4, 4, 1}, LayoutRow{"Block127", 127, 127, 31},
                      LayoutRow{"Block128", 128, 128, 32}, LayoutRow{"Block143", 143, 143, 32},
                      LayoutRow{"Block144", 144, 144, 33}, LayoutRow{"Block176", 176, 176, 35},
                      LayoutRow{"Block255", 255, 255, 39}),
    [](const auto& info) { return std::string(info.param.name); });

using M1KeyTableTest = M1LaneTest;

// The slot of a sector is filled by its own JT_LoadKey only; a sector number
// outside 0..39 is refused and stores nothing (it must not land in sector 0
// or 39), leaving the last error alone.
TEST_F(M1KeyTableTest, LoadKeyFillsOnlyItsSectorsSlot) {
    startLane();
    const M1Card::Key key{0x35, 0x35, 0x35, 0x35, 0x35, 0x35};
    const M1Card::Key stray{0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
    const M1Card::Key zero{};
    EXPECT_EQ(loadKey(0, 35, key), 0);
    EXPECT_EQ(loadKey(0, 40, stray), -1000);
    EXPECT_EQ(loadKey(0, -1, stray), -1000);
    EXPECT_EQ(loadKey(0, 1000, stray), -1000);
    EXPECT_EQ(loadKey(1, INT_MIN, stray), -1000);
    EXPECT_EQ(lastError(), 0);
    EXPECT_TRUE(lane().records().empty());
    for (int block : {128, 144, 176, 0, 255}) read(0, block);
    EXPECT_EQ(lane().records(),
              (std::vector<Bytes>{readRequest(128, zero, kTypeA), readRequest(144, zero, kTypeA),
                                  readRequest(176, key, kTypeA), readRequest(0, zero, kTypeA),
                                  readRequest(255, zero, kTypeA)}));
}

// ---- Key types ----

struct KeyTypeRow {
    const char* name;
    int nKeyType;
    uint8_t wire;
};
void PrintTo(const KeyTypeRow& row, std::ostream* os) { *os << row.name; }

class M1KeyTypeTest : public M1LaneTest, public ::testing::WithParamInterface<KeyTypeRow> {};

// Zero selects key A; every other value key B, both for loading and for the
// request.
TEST_P(M1KeyTypeTest, SelectsTheSlotAndTheWireKeyType) {
    const KeyTypeRow& row = GetParam();
    startLane();
    const bool isB = row.nKeyType != 0;
    const M1Card::Key keyA{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    const M1Card::Key keyB{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
    card().setSectorKeys(1, keyA, keyB);
    card().setAccessBits(1, kKeyBUsable);
    ASSERT_EQ(loadKey(isB ? 0 : row.nKeyType, 1, keyA), 0);
    ASSERT_EQ(loadKey(isB ? row.nKeyType : 1, 1, keyB), 0);

    EXPECT_EQ(read(row.nKeyType, 5).rc, 0);
    EXPECT_EQ(write(row.nKeyType, 6, counting(6, 1)), 0);
    const auto& key = isB ? keyB : keyA;
    EXPECT_EQ(lane().records(),
              (std::vector<Bytes>{readRequest(5, key, row.wire),
                                  writeRequest(6, key, row.wire, counting(6, 1))}));
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, M1KeyTypeTest,
                         ::testing::Values(KeyTypeRow{"Zero", 0, kTypeA},
                                           KeyTypeRow{"One", 1, kTypeB},
                                           KeyTypeRow{"Hex60", 0x60, kTypeB},
                                           KeyTypeRow{"Minus1", -1, kTypeB}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Key and data texts ----

struct KeyTextRow {
    const char* name;
    const char* text;
    M1Card::Key key;
};
void PrintTo(const KeyTextRow& row, std::ostream* os) { *os << row.name; }

class M1KeyTextTest : public M1LaneTest, public ::testing::WithParamInterface<KeyTextRow> {};

TEST_P(M1KeyTextTest, LoadsTheKeyItsHexTextNames) {
    const KeyTextRow& row = GetParam();
    startLane();
    card().setSectorKeys(1, row.key, M1Card::kTransportKey);
    ASSERT_EQ(loadKey(0, 1, row.text), 0);
    EXPECT_EQ(read(0, 4).rc, 0);
    EXPECT_EQ(lane().records(), std::vector<Bytes>{readRequest(4, row.key, kTypeA)});
}

INSTANTIATE_TEST_SUITE_P(
    KeyTexts, M1KeyTextTest,
    ::testing::Values(KeyTextRow{"UpperCase", "A1B2C3D4E5F6", {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
                      KeyTextRow{"LowerCase", "a1b2c3d4e5f6", {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
                      KeyTextRow{
                          "MixedCase", "A1b2C3d4E5f6", {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TextLengthRow {
    const char* name;
    bool isKey;  // JT_LoadKey, else JT_WriteBlock
    std::string text;
    int rc;
    int lastError;
};
void PrintTo(const TextLengthRow& row, std::ostream* os) { *os << row.name; }

class M1TextLengthTest : public M1LaneTest, public ::testing::WithParamInterface<TextLengthRow> {};

// A key must be 12 hex digits and written data 32; a text of another length
// or with any other character (which would become zero bytes) sends nothing
// and stores nothing. A refused key leaves the last error; refused data sets
// it to 5.
TEST_P(M1TextLengthTest, RefusesATextThatIsNotItsHexDigits) {
    const TextLengthRow& row = GetParam();
    startLane();
    const M1Card::Key loaded{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    ASSERT_EQ(loadKey(0, 1, loaded), 0);
    const int rc = row.isKey ? loadKey(0, 1, row.text) : write(0, 4, row.text);
    EXPECT_EQ(rc, row.rc);
    EXPECT_EQ(lastError(), row.lastError);
    EXPECT_TRUE(lane().records().empty());
    // The key loaded before is still the one sent.
    read(0, 4);
    EXPECT_EQ(lane().records(), std::vector<Bytes>{readRequest(4, loaded, kTypeA)});
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, M1TextLengthTest,
    ::testing::Values(TextLengthRow{"KeyEmpty", true, "", -1000, 0},
                      TextLengthRow{"Key11", true, "FFFFFFFFFFF", -1000, 0},
                      TextLengthRow{"Key13", true, "FFFFFFFFFFFFF", -1000, 0},
                      TextLengthRow{"DataEmpty", false, "", -1000, 5},
                      TextLengthRow{"Data31", false, std::string(31, 'A'), -1000, 5},
                      TextLengthRow{"Data33", false, std::string(33, 'A'), -1000, 5},
                      TextLengthRow{"KeyNotHex", true, "ZZZZZZZZZZZZ", -1000, 0},
                      TextLengthRow{"KeyOneDigitNotHex", true, "G1B2C3D4E5F6", -1000, 0},
                      TextLengthRow{"KeyWithSpace", true, "A1B2C3 4E5F6", -1000, 0},
                      TextLengthRow{"KeyWithNewline", true, "A1B2C3D4E5F\n", -1000, 0},
                      TextLengthRow{"DataNotHex", false, std::string(32, 'Z'), -1000, 5},
                      TextLengthRow{"DataLastDigitNotHex", false, std::string(31, '0') + "g", -1000,
                                    5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Block numbers ----

// A block number travels as one byte: one outside 0..255 is refused before
// anything is sent (260 would otherwise reach block 4), with -1000 as the
// last error; the caller's buffer and the card stay as they were.
TEST_F(M1LaneTest, BlockNumbersOutside0To255AreRefused) {
    startLane();
    for (int s = 0; s < 40; ++s) ASSERT_EQ(loadKey(0, s, hexText(M1Card::kTransportKey)), 0);
    // The blocks the low bytes would reach.
    const int reached[] = {0, 4, 44, 255};
    std::vector<M1Card::Block> before;
    for (int b : reached) before.push_back(card().block(b));
    for (int block : {256, 260, 300, -1, -252, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(block);
        ASSERT_EQ(write(0, 4, "short"), -1000);  // another last error first
        ASSERT_EQ(lastError(), 5);
        ReadResult result = read(0, block);
        EXPECT_EQ(result.rc, -1000);
        EXPECT_EQ(result.text, kUntouched);
        EXPECT_TRUE(result.pastEndUntouched);
        EXPECT_EQ(lastError(), -1000);
        ASSERT_EQ(write(0, 4, "short"), -1000);
        EXPECT_EQ(write(0, block, counting(0x77, 1)), -1000);
        EXPECT_EQ(lastError(), -1000);
    }
    EXPECT_TRUE(lane().records().empty());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(card().block(reached[i]), before[i]);
    // The last and first blocks still go.
    EXPECT_EQ(read(0, 255).rc, 0);
    EXPECT_EQ(read(0, 0).rc, 0);
    EXPECT_EQ(lane().records(),
              (std::vector<Bytes>{readRequest(255, M1Card::kTransportKey, kTypeA),
                                  readRequest(0, M1Card::kTransportKey, kTypeA)}));
}

// ---- Failures ----

using M1FailureTest = M1LaneTest;

TEST_F(M1FailureTest, UnloadedSlotSendsZerosAndTheCardRefusesThem) {
    startLane();
    ReadResult result = read(0, 4);
    EXPECT_EQ(result.rc, -2000);
    EXPECT_EQ(result.text, kUntouched);
    EXPECT_EQ(lastError(), M1Card::kAuthFailed);
    EXPECT_EQ(lane().records(), std::vector<Bytes>{readRequest(4, M1Card::Key{}, kTypeA)});
}

// A wrong key is not retried, leaves the buffer and the card alone, and
// leaves the card's code as the last error.
TEST_F(M1FailureTest, WrongKeyFailsOnceWithTheCardsCode) {
    startLane();
    const M1Card::Key wrong{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    ASSERT_EQ(loadKey(1, 2, wrong), 0);
    const M1Card::Block before = card().block(9);

    ReadResult result = read(1, 9);
    EXPECT_EQ(result.rc, -2000);
    EXPECT_EQ(result.text, kUntouched);
    EXPECT_EQ(lastError(), M1Card::kAuthFailed);

    EXPECT_EQ(write(1, 9, counting(1, 1)), -2000);
    EXPECT_EQ(lastError(), M1Card::kAuthFailed);
    EXPECT_EQ(card().block(9), before);
    EXPECT_EQ(lane().records(),
              (std::vector<Bytes>{readRequest(9, wrong, kTypeB),
                                  writeRequest(9, wrong, kTypeB, counting(1, 1))}));
}

TEST_F(M1FailureTest, BlockBeyondA1KCardFailsWithTheCardsCode) {
    startLane("", 1, std::make_shared<M1Card>(M1Card::Size::k1K));
    ASSERT_EQ(loadKey(0, 15, hexText(M1Card::kTransportKey)), 0);
    ASSERT_EQ(loadKey(0, 16, hexText(M1Card::kTransportKey)), 0);
    EXPECT_EQ(read(0, 62).rc, 0);  // the last data block of a 1K card
    ReadResult beyond = read(0, 64);
    EXPECT_EQ(beyond.rc, -2000);
    EXPECT_EQ(beyond.text, kUntouched);
    EXPECT_EQ(lastError(), M1Card::kNoSuchBlock);
}

// The reader acknowledging a read without its data must not hand out stale
// buffer bytes.
TEST_F(M1FailureTest, ReadAnsweredWithoutDataFails) {
    startLane();
    ASSERT_EQ(loadKey(0, 1, hexText(M1Card::kTransportKey)), 0);
    lane().sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (request[0] == 0x91) return Bytes{0x91, 0x00, 0x01, 0x02};
        return std::nullopt;
    });
    ReadResult result = read(0, 4);
    EXPECT_EQ(result.rc, -2000);
    EXPECT_EQ(result.text, kUntouched);
    EXPECT_EQ(lastError(), 252);
}

// A link time-out is no retryable answer: the request is sent once, however
// many attempts are configured.
TEST_F(M1FailureTest, LinkTimeOutIsNotRepeated) {
    startLane("[ADDVALUES]\nM1READBLKRETRY=5\n");
    ASSERT_EQ(loadKey(0, 1, hexText(M1Card::kTransportKey)), 0);
    lane().sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (request[0] == 0x91) return Bytes{};  // the reader stays silent
        return std::nullopt;
    });
    ReadResult result = read(0, 4);
    EXPECT_EQ(result.rc, -2000);
    EXPECT_EQ(result.text, kUntouched);
    EXPECT_EQ(lastError(), 252);
    EXPECT_EQ(lane().records(), std::vector<Bytes>{readRequest(4, M1Card::kTransportKey, kTypeA)});
}

TEST_F(M1FailureTest, HandleNotOpen) {
    startLane();
    const int closed = handle() + 7;
    EXPECT_EQ(loadKey(0, 1, hexText(M1Card::kTransportKey), closed), 0);
    ReadResult result = read(0, 4, closed);
    EXPECT_EQ(result.rc, -1000);
    EXPECT_EQ(result.text, kUntouched);
    EXPECT_EQ(write(0, 4, hexText(counting(0, 1)), closed), -1000);
    EXPECT_EQ(lane()->JT_GetLastError(closed), -1000);
    EXPECT_TRUE(lane().records().empty());
    EXPECT_EQ(lastError(), 0);
}

// ---- Trace lines ----

using M1TraceLineTest = M1LaneTest;

// Every call writes its line first, with its arguments as the caller gave
// them, also when it then refuses them.
TEST_F(M1TraceLineTest, EachCallLogsItsLineFirst) {
    startLane();
    const std::string key = hexText(M1Card::kTransportKey);
    const std::string data = hexText(counting(0, 1));
    struct Row {
        const char* name;
        std::function<void()> call;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"LoadKey", [&] { loadKey(96, 35, key); }, "Handle 1 : LoadKey 96, 35 12"},
        {"LoadKeyWrongLength", [&] { loadKey(0, 1, "ABC"); }, "Handle 1 : LoadKey 0, 1 3"},
        {"LoadKeyNoSuchSector", [&] { loadKey(1, 40, key); }, "Handle 1 : LoadKey 1, 40 12"},
        {"ReadBlock", [&] { read(96, 300); }, "Handle 1 : ReadBlock 96 300"},
        {"WriteBlock", [&] { write(1, 4, data); }, "Handle 1 : WriteBlock 1 4"},
        {"WriteBlockRefused", [&] { write(0, 5, "short"); }, "Handle 1 : WriteBlock 0 5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.call();
        const auto messages = lane().handleMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), row.line);
    }
}

// ---- The retry loop ----

struct RetryRow {
    const char* name;
    std::string ini;  // [ADDVALUES] lines
    bool isWrite;
    int retryable;  // answers of 6 before the card answers normally
    int rc;
    int sendings;
    int lastError;  // -1: as it was before the call
};
void PrintTo(const RetryRow& row, std::ostream* os) { *os << row.name; }

class M1RetryTest : public M1LaneTest, public ::testing::WithParamInterface<RetryRow> {};

TEST_P(M1RetryTest, RepeatsOnlyWhileTheReaderAnswers6) {
    const RetryRow& row = GetParam();
    startLane(row.ini.empty() ? "" : "[ADDVALUES]\n" + row.ini);
    ASSERT_EQ(loadKey(0, 1, hexText(M1Card::kTransportKey)), 0);
    // A last error of 5 from a refused data text, so that "unchanged" shows.
    ASSERT_EQ(write(0, 4, "short"), -1000);
    ASSERT_EQ(lastError(), 5);
    card().setBlock(4, counting(0, 1));
    card().answerRetryable(row.retryable);

    const M1Card::Block data = counting(0x40, 3);
    Bytes request;
    if (row.isWrite) {
        EXPECT_EQ(write(0, 4, data), row.rc);
        request = writeRequest(4, M1Card::kTransportKey, kTypeA, data);
        EXPECT_EQ(card().block(4), row.rc == 0 ? data : counting(0, 1));
    } else {
        ReadResult result = read(0, 4);
        EXPECT_EQ(result.rc, row.rc);
        EXPECT_EQ(result.text, row.rc == 0 ? "000102030405060708090A0B0C0D0E0F" : kUntouched);
        request = readRequest(4, M1Card::kTransportKey, kTypeA);
    }
    EXPECT_EQ(lane().records(), std::vector<Bytes>(row.sendings, request));
    EXPECT_EQ(lastError(), row.lastError < 0 ? 5 : row.lastError);
}

INSTANTIATE_TEST_SUITE_P(
    Retries, M1RetryTest,
    ::testing::Values(
        RetryRow{"ReadThirdAttempt", "", false, 2, 0, 3, -1},
        RetryRow{"ReadAllFiveAnswer6", "", false, 5, -2000, 5, 6},
        RetryRow{"ReadOneAttempt", "M1READBLKRETRY=1\n", false, 1, -2000, 1, 6},
        RetryRow{"ReadZeroAttemptsSendsOnce", "M1READBLKRETRY=0\n", false, 1, -2000, 1, 6},
        RetryRow{"ReadNegativeAttemptsSendsOnce", "M1READBLKRETRY=-4\n", false, 0, 0, 1, -1},
        RetryRow{"ReadCountLeavesWritesAlone", "M1READBLKRETRY=1\n", true, 2, 0, 3, -1},
        RetryRow{"WriteThirdAttempt", "", true, 2, 0, 3, -1},
        RetryRow{"WriteOneAttempt", "M1WRITEBLKRETRY=1\n", true, 1, -2000, 1, 6},
        RetryRow{"WriteThreeAttempts", "M1WRITEBLKRETRY=3\n", true, 3, -2000, 3, 6},
        RetryRow{"WriteZeroAttemptsSendsOnce", "M1WRITEBLKRETRY=0\n", true, 1, -2000, 1, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Handles and the card session ----

// Two readers at once, the second on a simulator of the test's own.
class M1HandlesTest : public M1LaneTest {
protected:
    void TearDown() override {
        M1LaneTest::TearDown();  // the library closes its links first
        second_.reset();
    }
    std::unique_ptr<sim::Simulator> second_ = std::make_unique<sim::Simulator>();
};

TEST_F(M1HandlesTest, KeysBelongToTheirHandleAndEndWithIt) {
    second_->start();
    second_->model().insertCard(std::make_shared<M1Card>());
    startLane("[COMMS]\nCOM2=" + second_->deviceName() + ":115200\n");
    const int h2 = lane().openReader("COM2");
    ASSERT_GT(h2, 0);
    ASSERT_NE(h2, handle());
    second_->clearRecords();
    const M1Card::Key key1{0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    const M1Card::Key key2{0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
    ASSERT_EQ(loadKey(0, 1, hexText(key1)), 0);
    ASSERT_EQ(loadKey(0, 2, hexText(key2), h2), 0);

    read(0, 4);      // handle 1, sector 1: its key
    read(0, 8);      // handle 1, sector 2: only handle 2 loaded one
    read(0, 4, h2);  // handle 2, sector 1: only handle 1 loaded one
    read(0, 8, h2);  // handle 2, sector 2: its key
    EXPECT_EQ(lane().records(),
              (std::vector<Bytes>{readRequest(4, key1, kTypeA), readRequest(8, {}, kTypeA)}));
    std::vector<Bytes> onSecond;
    for (const auto& record : second_->records()) onSecond.push_back(record.bytes);
    EXPECT_EQ(onSecond,
              (std::vector<Bytes>{readRequest(4, {}, kTypeA), readRequest(8, key2, kTypeA)}));

    // A handle opened again starts with an empty table.
    EXPECT_EQ(lane()->JT_CloseReader(handle()), 0);
    const int again = lane().openReader();
    ASSERT_GT(again, 0);
    read(0, 4, again);
    EXPECT_EQ(lane().records(), std::vector<Bytes>{readRequest(4, {}, kTypeA)});
    EXPECT_EQ(lane()->JT_CloseReader(h2), 0);
}

using M1SessionTest = M1LaneTest;

// The lane's own sequence: status, open the card, keys, read, write, read
// back, close; the keys outlive the card session, the card keeps its memory
// out of the field, and the status reports the closed handle.
TEST_F(M1SessionTest, LaneTransactionWithCardOpenAndClose) {
    auto card =
        std::make_shared<M1Card>(M1Card::Size::k4K, std::array<uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF});
    startLane("", 1, card);
    const M1Card::Key keyA{0x4B, 0x45, 0x59, 0x41, 0x41, 0x41};
    const M1Card::Key keyB{0x4B, 0x45, 0x59, 0x42, 0x42, 0x42};
    card->setSectorKeys(33, keyA, keyB);
    card->setAccessBits(33, kKeyBUsable);

    int status = 99;
    EXPECT_EQ(lane()->JT_GetStatus(handle(), &status), 0);
    EXPECT_EQ(status, 0);
    int place = 0;
    char serial[16] = {};
    EXPECT_EQ(lane()->JT_OpenCard(handle(), &place, serial), 1);
    EXPECT_EQ(place, 1);
    EXPECT_STREQ(serial, "DEADBEEF");
    ASSERT_EQ(loadKey(0, 33, "4b4559414141"), 0);
    ASSERT_EQ(loadKey(1, 33, "4B4559424242"), 0);

    const M1Card::Block data = counting(0xF0, 1);
    EXPECT_EQ(read(0, 150).text, std::string(32, '0'));
    EXPECT_EQ(write(1, 150, data), 0);
    EXPECT_EQ(read(0, 150).text, hexText(data));
    EXPECT_EQ(lane()->JT_CloseCard(handle()), 0);
    EXPECT_EQ(lane().records(),
              (std::vector<Bytes>{bytes("90"), readRequest(150, keyA, kTypeA),
                                  writeRequest(150, keyB, kTypeB, data),
                                  readRequest(150, keyA, kTypeA), bytes("18"), bytes("61")}));

    // Out of the field: the reader has no card. Back in: same memory, same keys.
    lane().model().removeCard();
    EXPECT_EQ(read(0, 150).rc, -2000);
    EXPECT_EQ(lastError(), 3);
    lane().model().insertCard(card);
    EXPECT_EQ(lane()->JT_OpenCard(handle(), &place, serial), 1);
    EXPECT_EQ(read(0, 150).text, hexText(data));

    const int h = handle();
    EXPECT_EQ(lane()->JT_CloseReader(h), 0);
    EXPECT_EQ(lane()->JT_GetStatus(h, &status), 0);
    EXPECT_EQ(status, -1000);
    EXPECT_EQ(read(0, 150, h).rc, -1000);
}

}  // namespace
}  // namespace tollrdr::itest

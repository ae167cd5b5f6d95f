// APDUs to the processor card and to the SAMs as hexadecimal text: the
// request records (long ones split into packet chains by the link), the
// reply texts, responses whose length fields do not hold, command texts too
// long for the command buffer, and the SAM slot mapping and reset codes.
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lane_harness.h"
#include "tollrdr_sim/processor_card.h"

namespace tollrdr::itest {
namespace {

using sim::ApduResponse;
using sim::ProcessorCard;

struct Reply {
    int rc;
    std::string text;
    int length;
};

// A SAM that answers every APDU with a fixed reply and keeps the commands.
class TestSam : public sim::Sam {
public:
    explicit TestSam(ApduResponse reply) : reply_(std::move(reply)) {}
    Bytes atr() override { return bytes("3B 02 14 50"); }
    ApduResponse apdu(const Bytes& command) override {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(command);
        return reply_;
    }
    std::vector<Bytes> commands() {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }

private:
    std::mutex mutex_;
    ApduResponse reply_;
    std::vector<Bytes> commands_;
};

class Apdu : public VariantLaneTest {
protected:
    Lane& startWithCard(LaneConfig config = {}) {
        Lane& lane = start(config);
        card_ = std::make_shared<ProcessorCard>();
        lane.model().insertCard(card_);
        handle_ = lane.openReader();
        return lane;
    }
    Reply cpu(const std::string& text, int length) {
        std::string command = text;
        std::vector<unsigned char> reply(TOLLRDR_REPLY_TEXT_SIZE, 'Z');
        int replyLen = -7;
        const int rc =
            lane()->JT_CPUCommand(handle_, command.data(), length, reply.data(), &replyLen);
        return Reply{rc, reinterpret_cast<const char*>(reply.data()), replyLen};
    }
    Reply sam(int socket, const std::string& text, int length) {
        std::string command = text;
        std::vector<unsigned char> reply(TOLLRDR_REPLY_TEXT_SIZE, 'Z');
        int replyLen = -7;
        const int rc =
            lane()->JT_SamCommand(handle_, socket, command.data(), length, reply.data(), &replyLen);
        return Reply{rc, reinterpret_cast<const char*>(reply.data()), replyLen};
    }
    int lastError() { return lane()->JT_GetLastError(handle_); }

    std::shared_ptr<ProcessorCard> card_;
    int handle_ = 0;
};

TEST_P(Apdu, CommandAndReplyTexts) {
    Lane& lane = startWithCard();
    card_->setResponse(bytes("00 84 00 00 08"),
                       ApduResponse::status(0x9000, bytes("11 22 33 44 55 66 77 88")));
    const Reply got = cpu("0084000008", 10);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.text, "11223344556677889000");
    EXPECT_EQ(got.length, 20);
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("A5 00 00 05 00 84 00 00 08")});
}

TEST_P(Apdu, AReplyWithoutDataIsTheStatusWordAlone) {
    Lane& lane = startWithCard();
    card_->setResponse(bytes("00 A4"), ApduResponse::status(0x6A86));
    const Reply got = cpu("00a4", 4);
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("A5 00 00 02 00 A4")});
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.text, "6A86");
    EXPECT_EQ(got.length, 4);
}

// Only whole bytes of hex digits within the text go to the card or SAM: a
// character that is no hex digit, an odd count, or a length that runs past
// the text's end would send another APDU than the caller's. Such a command
// is refused like one too long: -1000, last error -1000, an empty reply of
// length 0, nothing sent. Either case of hex digits is fine, and a length
// shorter than the text sends that many characters' worth.
struct CommandTextRow {
    const char* name;
    std::string text;  // may hold a NUL
    int length;
};

TEST_P(Apdu, CommandTextsThatAreNotWholeHexBytesAreRefused) {
    Lane& lane = startWithCard();
    const CommandTextRow rows[] = {
        {"not_hex", "ZZ", 2},
        {"one_digit_not_hex", "0G", 2},
        {"odd_count", "00A", 3},
        {"odd_count_of_a_longer_text", "00a40", 5},
        {"space_inside", "00 84", 5},
        {"length_past_the_end", "0084000008", 12},
        {"past_the_end_into_hex_memory",
         std::string("0084\0"
                     "0000",
                     9),
         8},
        {"empty_text_with_a_length", "", 2},
    };
    for (const CommandTextRow& row : rows) {
        for (bool toSam : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (toSam ? " (SAM)" : " (card)"));
            // Another last error first (a SAM reset of an empty socket).
            ASSERT_EQ(lane->JT_SamReset(handle_, 4, 0), -1);
            ASSERT_EQ(lastError(), 192);
            lane.clearRecords();
            std::vector<unsigned char> reply(64, 'Z');
            int replyLen = -7;
            std::string command = row.text;
            const int rc = toSam ? lane->JT_SamCommand(handle_, 1, command.data(), row.length,
                                                       reply.data(), &replyLen)
                                 : lane->JT_CPUCommand(handle_, command.data(), row.length,
                                                       reply.data(), &replyLen);
            EXPECT_EQ(rc, -1000);
            EXPECT_EQ(reply[0], '\0');
            EXPECT_EQ(replyLen, 0);
            EXPECT_EQ(lastError(), -1000);
            EXPECT_TRUE(lane.records().empty());
        }
    }
    // Still taken: lower case, and a length shorter than the text.
    lane.clearRecords();
    EXPECT_EQ(cpu("00a4040000", 10).rc, 0);
    cpu("0084000008", 4);
    EXPECT_EQ(lane.records(), (std::vector<Bytes>{bytes("A5 00 00 05 00 A4 04 00 00"),
                                                  bytes("A5 00 00 02 00 84")}));
}

struct SizeRow {
    int commandBytes;
    int replyBytes;
};

TEST_P(Apdu, LongCommandsAndRepliesTravelWhole) {
    Lane& lane = startWithCard();
    // 248 bytes make a 252-byte record (one packet), 250 bytes a 254-byte
    // record (a chain), and replies of 300 bytes come back chained.
    for (const SizeRow& row :
         {SizeRow{248, 8}, SizeRow{250, 8}, SizeRow{249, 300}, SizeRow{2048, 2000}}) {
        Bytes command(row.commandBytes);
        for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<uint8_t>(i * 7);
        Bytes data(row.replyBytes);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xFF - i);
        card_->setResponse(command, ApduResponse::status(0x9000, data));
        lane.clearRecords();
        std::string text;
        for (uint8_t b : command) text += hex(Bytes{b});
        const Reply got = cpu(text, static_cast<int>(text.size()));
        Bytes record{0xA5, 0x00, static_cast<uint8_t>(row.commandBytes >> 8),
                     static_cast<uint8_t>(row.commandBytes & 0xFF)};
        record.insert(record.end(), command.begin(), command.end());
        EXPECT_EQ(lane.records(), std::vector<Bytes>{record}) << row.commandBytes;
        std::string expected;
        for (uint8_t b : data) expected += hex(Bytes{b});
        EXPECT_EQ(got.text, expected + "9000") << row.commandBytes;
        EXPECT_EQ(got.length, 2 * row.replyBytes + 4);
    }
}

TEST_P(Apdu, CommandTextsTheBufferCannotHoldAreRefused) {
    Lane& lane = startWithCard();
    const std::string tooLong(4098, '0');
    Reply got = cpu(tooLong, 4098);
    EXPECT_EQ(got.rc, -1000);
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(got.length, 0);
    EXPECT_EQ(lastError(), -1000);
    got = sam(1, "0084000008", -2);
    EXPECT_EQ(got.rc, -1000);
    EXPECT_EQ(got.length, 0);
    got = cpu("0084000008", -1);
    EXPECT_EQ(got.rc, -1000);
    EXPECT_TRUE(lane.records().empty());
    // The most the buffer holds still goes.
    cpu(std::string(4096, '1'), 4096);
    ASSERT_EQ(lane.records().size(), 1u);
    EXPECT_EQ(lane.records()[0].size(), 2052u);
}

TEST_P(Apdu, AFailedExchangeReturnsTheStatusFieldAlone) {
    Lane& lane = startWithCard();
    lane.sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (request.at(0) == 0xA5) return bytes("A5 09 6A 82 00 02 AA BB");
        return std::nullopt;
    });
    const Reply got = cpu("00B0000002", 10);
    EXPECT_EQ(got.rc, -2000);
    EXPECT_EQ(got.text, "6A82");
    EXPECT_EQ(got.length, 4);
    EXPECT_EQ(lastError(), 9);
}

TEST_P(Apdu, AFailureWithoutStatusFieldGivesZeros) {
    Lane& lane = startWithCard();
    lane.sim().overrideReturnCode(0xA5, 0x09, 1);
    const Reply got = cpu("00B0000002", 10);
    EXPECT_EQ(got.rc, -2000);
    EXPECT_EQ(got.text, "0000");
    EXPECT_EQ(got.length, 4);
    EXPECT_EQ(lastError(), 9);
}

struct BadReplyRow {
    const char* name;
    Bytes response;
    std::string text;
    std::string reason;  // the trace's words for it
};

TEST_P(Apdu, LengthFieldsThatDoNotHoldAreFailedExchanges) {
    Lane& lane = startWithCard();
    const BadReplyRow rows[] = {
        {"MoreThanArrived", bytes("A5 00 90 00 00 10 01 02 03 04"), "9000",
         "Request A5: answer of 10 bytes, 22 needed (incomplete)"},
        {"FarMoreThanArrived", bytes("A5 00 90 00 FF FF"), "9000",
         "Request A5: answer of 6 bytes, 65541 needed (incomplete)"},
        {"NoLengthField", bytes("A5 00 90 00 00"), "9000",
         "Request A5: answer of 5 bytes, 6 needed (incomplete)"},
        {"NoStatusField", bytes("A5 00 90"), "0000",
         "Request A5: answer of 3 bytes, 6 needed (incomplete)"},
    };
    for (const BadReplyRow& row : rows) {
        // The handler runs on the simulator's thread: it keeps its own copy.
        lane.sim().setHandler(
            [response = row.response](const Bytes& request) -> std::optional<Bytes> {
                if (request.at(0) == 0xA5) return response;
                return std::nullopt;
            });
        const Reply got = cpu("00B0000004", 10);
        EXPECT_EQ(got.rc, -2000) << row.name;
        EXPECT_EQ(got.text, row.text) << row.name;
        EXPECT_EQ(got.length, 4) << row.name;
        EXPECT_EQ(lastError(), 252) << row.name;
        const std::vector<std::string> messages = lane.handleMessages();
        ASSERT_FALSE(messages.empty()) << row.name;
        EXPECT_NE(messages.back().find(row.reason), std::string::npos)
            << row.name << ": " << messages.back();
    }
}

TEST_P(Apdu, SamCommandsGoToTheMappedSocket) {
    LaneConfig config;
    config.extraIni = "[SAM_MAPPING]\n1=3\n";
    Lane& lane = startWithCard(config);
    auto mapped = std::make_shared<TestSam>(ApduResponse::status(0x9000, bytes("01 02")));
    auto second = std::make_shared<TestSam>(ApduResponse::status(0x6985));
    lane.model().insertSam(2, mapped);  // socket 3 on the wire is 2
    lane.model().insertSam(1, second);
    Reply got = sam(1, "0084000002", 10);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.text, "01029000");
    EXPECT_EQ(got.length, 8);
    got = sam(2, "0084000002", 10);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.text, "6985");
    EXPECT_EQ(lane.records(), (std::vector<Bytes>{bytes("A6 02 00 05 00 84 00 00 02"),
                                                  bytes("A6 01 00 05 00 84 00 00 02")}));
    EXPECT_EQ(mapped->commands(), std::vector<Bytes>{bytes("00 84 00 00 02")});
}

TEST_P(Apdu, SamCommandWithoutMappingUsesSlotZeroForSocketOne) {
    Lane& lane = startWithCard();
    lane.model().insertSam(0, std::make_shared<TestSam>(ApduResponse::status(0x9000)));
    const Reply got = sam(1, "0084000008", 10);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.text, "9000");
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("A6 00 00 05 00 84 00 00 08")});
}

TEST_P(Apdu, SamCommandToAnEmptySocketFails) {
    Lane& lane = startWithCard();
    const Reply got = sam(4, "0084000008", 10);
    EXPECT_EQ(got.rc, -2000);
    EXPECT_EQ(got.length, 4);
    EXPECT_EQ(lastError(), 0xC0);
    EXPECT_EQ(lane.records().size(), 1u);
}

// The requests carry the socket less one in one byte: a socket outside
// 1..256 (after the mapping) would reach another SAM (257 the first), so it
// is refused: -1000, last error -1000, nothing sent.
TEST_P(Apdu, SocketsTheRequestCannotCarryAreRefused) {
    LaneConfig config;
    config.extraIni = "[SAM_MAPPING]\n5=300\n";
    Lane& lane = startWithCard(config);
    auto first = std::make_shared<TestSam>(ApduResponse::status(0x9000));
    lane.model().insertSam(0, first);
    for (int socket : {0, -1, 257, 513, INT_MIN, INT_MAX, 5}) {
        SCOPED_TRACE(socket);
        ASSERT_EQ(lane->JT_SamReset(handle_, 4, 0), -1);  // another last error first
        lane.clearRecords();
        const Reply got = sam(socket, "0084000008", 10);
        EXPECT_EQ(got.rc, -1000);
        EXPECT_EQ(got.text, "");
        EXPECT_EQ(got.length, 0);
        EXPECT_EQ(lastError(), -1000);
        ASSERT_EQ(lane->JT_SamReset(handle_, 4, 0), -1);
        lane.clearRecords();
        EXPECT_EQ(lane->JT_SamReset(handle_, socket, 0), -1000);
        EXPECT_EQ(lastError(), -1000);
        EXPECT_TRUE(lane.records().empty());
    }
    EXPECT_TRUE(first->commands().empty());
    // Socket 256 is the last the byte holds.
    lane->JT_SamReset(handle_, 256, 0);
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("A7 FF")});
}

struct ResetRow {
    const char* name;
    int returnCode;  // -1: a SAM answers
    int result;
};

TEST_P(Apdu, SamResetCodes) {
    LaneConfig config;
    config.extraIni = "[SAM_MAPPING]\n2=1\n";
    Lane& lane = startWithCard(config);
    lane.model().insertSam(0, std::make_shared<TestSam>(ApduResponse::status(0x9000)));
    EXPECT_EQ(lane->JT_SamReset(handle_, 1, 0), 0);
    EXPECT_EQ(lane->JT_SamReset(handle_, 2, 1), 0);
    EXPECT_EQ(lane.records(), (std::vector<Bytes>{bytes("A7 00"), bytes("A7 00")}));
    const ResetRow rows[] = {{"NoSam", 192, -1}, {"NoAnswer", 193, -100}, {"Other", 7, -2000}};
    for (const ResetRow& row : rows) {
        lane.sim().overrideReturnCode(0xA7, static_cast<uint8_t>(row.returnCode), 1);
        EXPECT_EQ(lane->JT_SamReset(handle_, 1, 0), row.result) << row.name;
        EXPECT_EQ(lastError(), row.returnCode) << row.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Lane, Apdu, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

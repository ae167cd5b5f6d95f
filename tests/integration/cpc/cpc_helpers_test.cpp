// The card and SAM command helpers as the exported CPC functions show them:
// the selections, the request records and their Length fields, the status
// word results, and replies that say more than they carry.
#include <gtest/gtest.h>

#include "cpc_lane.h"

namespace tollrdr::itest {
namespace {

using CpcSelectTest = CpcLaneTest;

TEST_F(CpcSelectTest, SelectMfAndDfSendTheSelectRequests) {
    startLane();
    EXPECT_EQ(lane()->SelectMF(handle()), 0);
    EXPECT_EQ(callRecords(), std::vector<Bytes>{bytes("56 07 00 A4 00 00 02 3F 00")});
    EXPECT_EQ(lane()->SelectDF(handle()), 0);
    EXPECT_EQ(callRecords(), std::vector<Bytes>{bytes("56 07 00 A4 00 00 02 DF 01")});
    EXPECT_EQ(card().currentDirectory(), CpcCard::kAppDirectory);
    const auto messages = lane().handleMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Handle 1 : SelectMF");
    EXPECT_EQ(messages.back(), "Handle 1 : SelectDF");
}

struct StatusRow {
    const char* name;
    uint16_t sw;
    int selectResult;   // what SelectMF returns
    int commandResult;  // what cpc_switchrs (one UPDATE BINARY) returns
};

void PrintTo(const StatusRow& row, std::ostream* os) { *os << row.name; }

class CpcStatusWordTest : public CpcLaneTest, public ::testing::WithParamInterface<StatusRow> {};

// Status words pass through unchanged; 0000 is success for a selection but
// -1 for a command.
TEST_P(CpcStatusWordTest, StatusWordBecomesTheResult) {
    const StatusRow& row = GetParam();
    startLane();
    card().setApduHandler([sw = row.sw](const Bytes&) { return ApduResponse::status(sw); });
    EXPECT_EQ(lane()->SelectMF(handle()), row.selectResult);
    EXPECT_EQ(lane()->cpc_switchrs(handle(), 1), row.commandResult);
    EXPECT_EQ(lane()->JT_GetLastError(handle()), 0) << "card results are never the last error";
}

INSTANTIATE_TEST_SUITE_P(Cases, CpcStatusWordTest,
                         ::testing::Values(StatusRow{"ok", 0x9000, 0, 0},
                                           StatusRow{"file_not_found", 0x6A82, 27266, 27266},
                                           StatusRow{"zero", 0x0000, 0, -1},
                                           StatusRow{"auth_failed", 0x6300, 0x6300, 0x6300}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpcSelectTest, ReaderFailureIsTheResult) {
    startLane();
    lane().sim().overrideReturnCode(0x56, 0x21, 1);
    lane().sim().overrideReturnCode(0xA5, 0x22, 1);
    EXPECT_EQ(lane()->SelectDF(handle()), 0x21);
    EXPECT_EQ(lane()->cpc_switchrs(handle(), 1), 0x22);
}

TEST_F(CpcSelectTest, HandleNotOpenGivesMinus1000) {
    startLane();
    EXPECT_EQ(lane()->SelectMF(handle() + 1), -1000);
    EXPECT_EQ(lane()->read_cpc_ef03(handle() + 1, 0, nullptr, 0), -1000);
    EXPECT_TRUE(lane().records().empty());
}

using CpcCommandTest = CpcLaneTest;

// A header-only command: Length 00 05, 9 bytes in all; 30 bytes copied.
TEST_F(CpcCommandTest, HeaderOnlyCommandAndItsReply) {
    startLane();
    Mf mf;
    ASSERT_EQ(readMf(mf), 0);
    const auto records = callRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], bytes("A5 00 00 05 00 B0 81 00 1E"));
    EXPECT_EQ(records[1], bytes("A5 00 00 05 00 B0 82 00 02"));
}

// A reply whose length field claims more bytes than arrived fails the
// command, and nothing of it reaches the caller's buffer.
TEST_F(CpcCommandTest, ReplyClaimingMoreThanArrivedFails) {
    startLane();
    lane().sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (isCardCommand(request, bytes("00 B0"))) return cardResponse(0x9000, counting(10), 200);
        return std::nullopt;
    });
    ASSERT_EQ(lane()->SelectDF(handle()), 0);
    Bytes buffer(64, 0xEE);
    EXPECT_EQ(lane()->read_cpc_tracefile(handle(), 0, buffer.data(), 20), 252);
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
}

// A card that returns more than a chunk asked for: only what was asked
// reaches the caller's buffer.
TEST_F(CpcCommandTest, ReplyLongerThanAskedIsCut) {
    startLane();
    lane().sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (isCardCommand(request, bytes("00 B0"))) return cardResponse(0x9000, Bytes(300, 0x5A));
        return std::nullopt;
    });
    ASSERT_EQ(lane()->SelectDF(handle()), 0);
    Bytes buffer(400, 0xEE);
    EXPECT_EQ(lane()->read_cpc_exfile(handle(), 0, buffer.data(), 150), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 150), Bytes(150, 0x5A));
    EXPECT_EQ(Bytes(buffer.begin() + 150, buffer.end()), Bytes(250, 0xEE));
}

// A card that returns fewer bytes than asked: the buffer advances by what
// came, the file offset by what was asked.
TEST_F(CpcCommandTest, ShortRepliesAreAppended) {
    startLane();
    lane().sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (isCardCommand(request, bytes("00 B0"))) {
            return cardResponse(0x9000, Bytes(3, request[7]));  // 3 bytes of P2
        }
        return std::nullopt;
    });
    ASSERT_EQ(lane()->SelectDF(handle()), 0);
    Bytes buffer(200, 0xEE);
    EXPECT_EQ(lane()->read_cpc_tracefile(handle(), 0, buffer.data(), 200), 0);
    EXPECT_EQ(buffer, concat(bytes("00 00 00 80 80 80"), Bytes(194, 0xEE)));
}

}  // namespace
}  // namespace tollrdr::itest

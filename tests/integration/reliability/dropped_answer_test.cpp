// A reader that drops an answer (takes the request, acknowledges it on the
// link, never answers it) costs the lane that one call: the calls of the
// same kind after it each get their own answer within a second. The
// library sends one barrier request first (the reader-information request,
// or an LED request for no LED when the dropped call was the reader
// information itself), and only while an answer of the call's code is
// owed: the exact request records show it. The simulator's drop fault
// plays the reader.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lane_harness.h"
#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/processor_card.h"

namespace tollrdr::itest {
namespace {

using Clock = std::chrono::steady_clock;

const Bytes kBarrier{0x02};
const Bytes kBarrierLed{0x04, 0x00, 0x00};

// A SAM that answers every command with 90 00.
class AnsweringSam : public sim::Sam {
public:
    Bytes atr() override { return bytes("3B 02 14 50"); }
    sim::ApduResponse apdu(const Bytes&) override { return sim::ApduResponse::status(0x9000); }
};

// One kind of call a lane makes again and again.
struct Family {
    const char* name;
    Variant variant;
    uint8_t code;  // the request code whose answer is dropped
    // Puts the card or SAM the call needs in place (after the reader open).
    std::function<void(Lane&, int handle)> setUp;
    std::function<int(Lane&, int handle)> call;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

int openCard(Lane& lane, int h) {
    int place = -1;
    char serial[40] = {};
    return lane->JT_OpenCard(h, &place, serial);
}

int readBlock(Lane& lane, int h) {
    char text[33] = {};
    return lane->JT_ReadBlock(h, 0, 4, text);
}

int cpuCommand(Lane& lane, int h) {
    char command[] = "0084000008";
    std::vector<unsigned char> reply(2 * 8192 + 1);
    int len = 0;
    return lane->JT_CPUCommand(h, command, 10, reply.data(), &len);
}

int samCommand(Lane& lane, int h) {
    char command[] = "0084000008";
    std::vector<unsigned char> reply(2 * 8192 + 1);
    int len = 0;
    return lane->JT_SamCommand(h, 1, command, 10, reply.data(), &len);
}

int readerVersion(Lane& lane, int h) {
    char id[40] = {};
    char api[20] = {};
    return lane->JT_ReaderVersion(h, id, sizeof id, api, sizeof api);
}

void m1Card(Lane& lane, int h) {
    lane.model().insertCard(std::make_shared<sim::M1Card>());
    char key[] = "FFFFFFFFFFFF";
    ASSERT_EQ(lane->JT_LoadKey(h, 0, 1, key), 0);
}

void processorCard(Lane& lane, int) {
    lane.model().insertCard(std::make_shared<sim::ProcessorCard>());
}

void psam(Lane& lane, int) { lane.model().insertSam(0, std::make_shared<AnsweringSam>()); }

void nothing(Lane&, int) {}

class DroppedAnswer : public LaneTest, public ::testing::WithParamInterface<Family> {
protected:
    Lane& startLane(Variant variant) {
        LaneConfig config;
        config.variant = variant;
        Lane& lane = start(config);
        h_ = lane.openReader();
        return lane;
    }
    // One call: its result, its request records, and how long it took.
    struct Made {
        int rc;
        std::vector<Bytes> records;
        long long ms;
    };
    Made make(const std::function<int(Lane&, int)>& fn) {
        lane().clearRecords();
        const auto start = Clock::now();
        const int rc = fn(lane(), h_);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return Made{rc, lane().records(), ms};
    }

    int h_ = 0;
};

TEST_P(DroppedAnswer, CostsThatOneCallOnly) {
    const Family& f = GetParam();
    Lane& lane = startLane(f.variant);
    f.setUp(lane, h_);
    const Made normal = make(f.call);
    ASSERT_FALSE(normal.records.empty());

    lane.sim().dropAnswers(f.code, 1);
    const Made dropped = make(f.call);
    EXPECT_NE(dropped.rc, normal.rc);
    EXPECT_EQ(lane->JT_GetLastError(h_), 252);
    std::printf("%s: the call whose answer was dropped took %lld ms\n", f.name, dropped.ms);

    const Bytes& barrier = f.code == kBarrier[0] ? kBarrierLed : kBarrier;
    long long slowest = 0;
    for (int i = 0; i < 3; ++i) {
        const Made again = make(f.call);
        slowest = std::max(slowest, again.ms);
        EXPECT_EQ(again.rc, normal.rc) << "call " << i;
        EXPECT_LT(again.ms, 1000) << "call " << i;
        std::vector<Bytes> expected = normal.records;
        // The barrier goes once, before the first of them only.
        if (i == 0) expected.insert(expected.begin(), barrier);
        EXPECT_EQ(again.records, expected) << "call " << i;
    }
    std::printf("%s: the three calls after it took at most %lld ms each\n", f.name, slowest);
}

INSTANTIATE_TEST_SUITE_P(
    Families, DroppedAnswer,
    ::testing::Values(Family{"CardPolling", Variant::M1, 0x90, m1Card, openCard},
                      Family{"CardPollingCpc", Variant::Cpc, 0x28, processorCard, openCard},
                      Family{"ApduToTheCard", Variant::Cpc, 0xA5, processorCard, cpuCommand},
                      Family{"SamCommand", Variant::Cpc, 0xA6, psam, samCommand},
                      Family{"M1BlockRead", Variant::M1, 0x91, m1Card, readBlock},
                      Family{"ResetRF", Variant::M1, 0x61, nothing,
                             [](Lane& l, int h) { return l->JT_ResetRF(h); }},
                      Family{"ReaderInformation", Variant::Cpc, 0x02, nothing, readerVersion}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(DroppedAnswer, TwoDroppedInARowCostTwoCalls) {
    const Family& f = GetParam();
    Lane& lane = startLane(f.variant);
    f.setUp(lane, h_);
    const Made normal = make(f.call);
    lane.sim().dropAnswers(f.code, 2);
    EXPECT_NE(make(f.call).rc, normal.rc);
    EXPECT_NE(make(f.call).rc, normal.rc);
    for (int i = 0; i < 3; ++i) {
        const Made again = make(f.call);
        EXPECT_EQ(again.rc, normal.rc) << "call " << i;
        EXPECT_LT(again.ms, 1000) << "call " << i;
    }
}

class Barrier : public LaneTest {};

// Another code's call needs no barrier, and its answer shows the reader is
// past the dropped request: the next call of that code needs none either.
TEST_F(Barrier, IsNeverSentWhileNothingOfTheCallsCodeIsOwed) {
    Lane& lane = start();
    const int h = lane.openReader();
    lane.sim().dropAnswers(0x61, 1);
    EXPECT_EQ(lane->JT_ResetRF(h), -2000);
    lane.clearRecords();
    EXPECT_EQ(lane->JT_AudioControl(h, 1, 0), 0);
    EXPECT_EQ(lane->JT_ResetRF(h), 0);
    EXPECT_EQ(lane->JT_ResetRF(h), 0);
    EXPECT_EQ(lane.records(), (std::vector<Bytes>{bytes("05 08 01"), bytes("61"), bytes("61")}));
}

// The barrier has the call's own time-out: unanswered, the call ends with
// 252 and its request never reaches the reader; the next call goes.
TEST_F(Barrier, UnansweredEndsTheCallWithoutItsRequest) {
    Lane& lane = start();
    const int h = lane.openReader();
    lane.sim().dropAnswers(0x61, 1);
    EXPECT_EQ(lane->JT_ResetRF(h), -2000);
    lane.clearRecords();
    lane.sim().dropAnswers(0x02, 1);
    const auto start = Clock::now();
    EXPECT_EQ(lane->JT_ResetRF(h), -2000);
    EXPECT_LT(Clock::now() - start, 4s) << "more than the call's own time-out";
    EXPECT_EQ(lane->JT_GetLastError(h), 252);
    EXPECT_EQ(lane.records(), std::vector<Bytes>{kBarrier});
    EXPECT_TRUE(lane.waitForTrace("Request 61 not sent: request 02 was not answered in time"));
    lane.clearRecords();
    EXPECT_EQ(lane->JT_ResetRF(h), 0);
    EXPECT_EQ(lane.records(), (std::vector<Bytes>{kBarrierLed, bytes("61")}));
}

}  // namespace
}  // namespace tollrdr::itest

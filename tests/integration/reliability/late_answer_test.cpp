// A reader that answers after the call gave up (3 s): its late answer must
// never be taken for the answer to a later call, whatever that call asks
// (the same request with other data, another request, after a late chained
// answer). The reader answers in order, so the late answer comes before the
// next call's own; the responses carry nothing but the request code.
//
// The simulated reader is made slow by its handler holding the reader's
// thread, as a reader busy with a slow card operation does.
#include <atomic>
#include <memory>
#include <thread>

#include "lane_harness.h"
#include "tollrdr_sim/m1_card.h"

namespace tollrdr::itest {
namespace {

constexpr auto kSlowerThanATimeOut = std::chrono::milliseconds(3300);

class LateAnswer : public LaneTest {
protected:
    // An M1 lane whose blocks 4 and 5 hold different data.
    Lane& startM1() {
        LaneConfig config;
        config.variant = Variant::M1;
        Lane& lane = start(config);
        card_ = std::make_shared<sim::M1Card>();
        card_->setBlock(4, sim::M1Card::Block{0x44, 0x44});
        card_->setBlock(5, sim::M1Card::Block{0x55, 0x55});
        lane.model().insertCard(card_);
        h_ = lane.openReader();
        char key[] = "FFFFFFFFFFFF";
        EXPECT_EQ(lane->JT_LoadKey(h_, 0, 1, key), 0);
        return lane;
    }
    // The first request of this code is answered too late (and answered).
    void slowOnce(uint8_t code, std::optional<Bytes> answer = std::nullopt) {
        lane().sim().setHandler([this, code, answer](const Bytes& request) -> std::optional<Bytes> {
            if (request[0] != code || slowDone_.exchange(true)) return std::nullopt;
            std::this_thread::sleep_for(kSlowerThanATimeOut);
            return answer;
        });
    }
    int readBlock(int block, char (&text)[33]) { return lane()->JT_ReadBlock(h_, 0, block, text); }
    int version(std::string& id) {
        char text[40] = {};
        char api[20] = {};
        const int rc = lane()->JT_ReaderVersion(h_, text, sizeof text, api, sizeof api);
        id = text;
        return rc;
    }

    std::shared_ptr<sim::M1Card> card_;
    int h_ = 0;
    std::atomic<bool> slowDone_{false};
};

TEST_F(LateAnswer, IsNotTakenByTheNextCallOfTheSameRequest) {
    Lane& lane = startM1();
    slowOnce(0x91);
    char text[33] = {};
    EXPECT_EQ(readBlock(4, text), -2000);
    EXPECT_EQ(lane->JT_GetLastError(h_), 252);
    // Block 4's answer is still on its way when block 5 is asked for.
    EXPECT_EQ(readBlock(5, text), 0);
    EXPECT_STREQ(text, "55550000000000000000000000000000");
}

TEST_F(LateAnswer, IsNotTakenByAnotherRequest) {
    startM1();
    slowOnce(0x91);
    char text[33] = {};
    EXPECT_EQ(readBlock(4, text), -2000);
    std::string id;
    EXPECT_EQ(version(id), 0);
    EXPECT_EQ(id, "KMT_SIMR_V1.0.0");
    EXPECT_EQ(readBlock(5, text), 0);
    EXPECT_STREQ(text, "55550000000000000000000000000000");
}

// A late answer long enough to come in a chain of packets: its parts must
// not be put in front of the next call's answer.
TEST_F(LateAnswer, LateChainedAnswerDoesNotLeakIntoTheNextAnswer) {
    Lane& lane = startM1();
    Bytes longReply{0xA5, 0x00, 0x90, 0x00, 0x03, 0x00};  // 768 data bytes
    longReply.resize(longReply.size() + 768, 0xEE);
    slowOnce(0xA5, longReply);
    char command[] = "00B0000000";
    std::vector<unsigned char> reply(TOLLRDR_REPLY_TEXT_SIZE);
    int len = 0;
    EXPECT_EQ(lane->JT_CPUCommand(h_, command, 10, reply.data(), &len), -2000);
    std::string id;
    EXPECT_EQ(version(id), 0);
    EXPECT_EQ(id, "KMT_SIMR_V1.0.0");
}

}  // namespace
}  // namespace tollrdr::itest

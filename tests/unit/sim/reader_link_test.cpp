// The reader-side link state machine, driven frame by frame on a fake clock.
#include "tollrdr_sim/reader_link.h"

#include <gtest/gtest.h>

namespace tollrdr::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Control and payload are stored as one vector, so a test can compare whole frames. The tests use
// 0x00 and 0x01 for data, 0x40 and 0x41 for acknowledgements, 0x80 for an enquiry, 0xC0 for a
// reset request and 0xC1 for its answer; the low bit of data and acknowledgements is the sequence
// number.
struct RecordingEvents : LinkEvents {
    std::vector<Bytes> frames;  // control byte, then payload
    std::vector<Bytes> packets;
    std::vector<bool> changes;

    void sendFrame(uint8_t control, const uint8_t* payload, size_t len) override {
        Bytes f{control};
        f.insert(f.end(), payload, payload + len);
        frames.push_back(f);
    }
    void packetReceived(const uint8_t* packet, size_t len) override {
        packets.emplace_back(packet, packet + len);
    }
    void linkChanged(bool up) override { changes.push_back(up); }
};

class ReaderLinkTest : public ::testing::Test {
protected:
    // Declared before link, which is constructed from it: members are initialised in declaration
    // order.
    RecordingEvents events;
    ReaderLink link{events};
    // Time moves only through advance(), so a deadline can be tested to the millisecond without
    // waiting.
    ReaderLink::Clock::time_point now = ReaderLink::Clock::time_point{} + 1h;

    void host(uint8_t control, Bytes payload = {}) {
        payload.insert(payload.begin(), control);
        link.onFrame(payload.data(), payload.size(), now);
    }
    // Runs the timer once however far the clock jumps, so a test that expects repeated enquiries
    // has to advance step by step.
    void advance(std::chrono::milliseconds d) {
        now += d;
        link.onTimer(now);
    }
    void queue(Bytes packet) { link.queuePacket(packet.data(), packet.size(), now); }
    // Empties the record as it returns it, so each check covers just the frames since the previous
    // one. Frames a test does not care about must be taken out too, or they turn up in its next
    // comparison.
    std::vector<Bytes> sent() { return std::exchange(events.frames, {}); }
    // Leaves the link up with the 0xC1 answer already discarded. A failed ASSERT_TRUE returns from
    // this helper only; the calling test carries on.
    void connect() {
        host(0xC0);
        host(0x41);
        ASSERT_TRUE(link.up());
        sent();
    }
};

TEST_F(ReaderLinkTest, AnswersTheHostsResetAndComesUpOnItsAck) {
    host(0xC0);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xC1}}));
    EXPECT_FALSE(link.up());
    host(0x40);  // the wrong acknowledgement does not complete the handshake
    EXPECT_FALSE(link.up());
    host(0xC0);  // a repeated reset request is answered again
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xC1}}));
    host(0x41);
    EXPECT_TRUE(link.up());
    EXPECT_EQ(events.changes, std::vector<bool>{true});
    EXPECT_TRUE(sent().empty());
}

TEST_F(ReaderLinkTest, DataFromTheHostCompletesAHandshakeWhoseAckWasLost) {
    host(0xC0);
    sent();
    host(0x00, {1});  // the host is connected: its 0x41 never arrived
    EXPECT_TRUE(link.up());
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x40}}));
    EXPECT_EQ(events.packets, (std::vector<Bytes>{{1}}));

    host(0xC0);
    sent();
    // An enquiry proves the host is connected just as data does. No frame has been accepted since
    // the reset, so the answer carries sequence 1, which makes 0 the next new one.
    host(0x80);
    EXPECT_TRUE(link.up());
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x41}}));
}

TEST_F(ReaderLinkTest, StartsTheHandshakeItselfWhenAsked) {
    link.requestReset(now);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xC0}}));
    host(0xC1);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x41}}));
    EXPECT_TRUE(link.up());
}

TEST_F(ReaderLinkTest, ActiveHandshakeRepeatsResetRequestsUntilAnswered) {
    link.setActiveHandshake(true, now);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xC0}}));
    advance(199ms);
    EXPECT_TRUE(sent().empty());
    advance(1ms);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xC0}}));
    host(0xC1);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x41}}));
    advance(1s);
    EXPECT_TRUE(sent().empty());
}

// A repeat gets neither delivery nor acknowledgement; a host that missed the acknowledgement
// learns of it by enquiring, as the next test shows.
TEST_F(ReaderLinkTest, AcceptsAlternatingDataAndDropsRepeatsUnacknowledged) {
    connect();
    host(0x01, {7});  // right after connect only sequence 0 is new
    EXPECT_TRUE(sent().empty());
    host(0x00, {1});
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x40}}));
    host(0x00, {1});
    EXPECT_TRUE(sent().empty());
    host(0x01, {2});
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x41}}));
    EXPECT_EQ(events.packets, (std::vector<Bytes>{{1}, {2}}));
}

TEST_F(ReaderLinkTest, AnswersEnquiriesWithTheLastAcceptedSequence) {
    connect();
    host(0x80);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x41}}));
    host(0x00, {1});
    sent();
    host(0x80);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x40}}));
}

TEST_F(ReaderLinkTest, AcknowledgesAnEmptyDataFrameWithoutDeliveringIt) {
    connect();
    host(0x00);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x40}}));
    EXPECT_TRUE(events.packets.empty());
}

TEST_F(ReaderLinkTest, SendsOneResponseAtATimeWithAlternatingSequence) {
    connect();
    queue({0xA1});
    queue({0xA2});
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x00, 0xA1}}));
    host(0x41);  // not ours: ignored, nothing resent without an enquiry
    EXPECT_TRUE(sent().empty());
    host(0x40);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x01, 0xA2}}));
    host(0x41);
    EXPECT_TRUE(sent().empty());
    host(0x41);  // a late duplicate with nothing outstanding changes nothing
    // Had the duplicate counted, the sequence would be out of step; the third packet still goes
    // out with 0, after 0 and 1.
    queue({0xA3});
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x00, 0xA3}}));
}

// A foreign acknowledgement triggers a resend only while an enquiry is open. Here 0x41 answers the
// 0x80 and says that frame 0 never arrived, so frame 0 is sent again with the same sequence
// number.
TEST_F(ReaderLinkTest, EnquiresAfter200msAndResendsWhenTheHostMissedTheFrame) {
    connect();
    queue({0xA1});
    sent();
    advance(199ms);
    EXPECT_TRUE(sent().empty());
    advance(1ms);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x80}}));
    host(0x41);  // the host's last accepted frame is not ours
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x00, 0xA1}}));
    host(0x40);
    advance(1s);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ReaderLinkTest, AnEnquiryAnsweredWithOurSequenceCompletesWithoutResending) {
    connect();
    queue({0xA1});
    sent();
    advance(200ms);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x80}}));
    host(0x40);  // the frame arrived; only its acknowledgement was lost
    queue({0xA2});
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x01, 0xA2}}));
}

TEST_F(ReaderLinkTest, GivesUpAfterTwentyEnquiries) {
    connect();
    queue({0xA1});
    queue({0xA2});
    sent();
    // Every enquiry gets its full 200 ms, the last one included: the link is still up after the
    // loop and falls only when one more interval passes unanswered. Both the outstanding packet
    // and the waiting one are then discarded.
    for (int i = 0; i < ReaderLink::kEnquiryLimit; ++i) {
        advance(200ms);
        EXPECT_EQ(sent(), std::vector<Bytes>{{0x80}}) << i;
    }
    EXPECT_TRUE(link.up());
    advance(200ms);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(link.up());
    EXPECT_EQ(link.queuedPackets(), 0u);
    EXPECT_EQ(events.changes, (std::vector<bool>{true, false}));
    host(0xC0);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xC1}}));
}

// The unacknowledged response is dropped, not carried into the new session. Without the restart,
// the second 0x00 frame would count as a repeat of the first and be swallowed.
TEST_F(ReaderLinkTest, AResetRequestWhileConnectedRestartsTheLink) {
    connect();
    host(0x00, {1});
    queue({0xA1});
    sent();
    host(0xC0);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xC1}}));
    EXPECT_FALSE(link.up());
    EXPECT_EQ(link.queuedPackets(), 0u);
    host(0x41);
    host(0x00, {2});  // sequence numbering starts over
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x40}}));
    queue({0xA2});
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x00, 0xA2}}));
}

// No reset request came first, so the data, enquiry and acknowledgement that would complete a
// pending handshake have no effect here. No deadline may be left either, since there is nothing to
// time.
TEST_F(ReaderLinkTest, IgnoresTrafficWhileDown) {
    queue({0xA1});
    host(0x00, {1});
    host(0x80);
    host(0x41);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events.packets.empty());
    EXPECT_FALSE(link.nextDeadline());
}

}  // namespace
}  // namespace tollrdr::sim

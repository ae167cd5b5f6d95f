// The link state machine, driven event by event: frames go in through
// ProtocolSM on the test's thread, timer expiries are raised by the test
// with the id the machine waits for, and every frame the machine sends is
// read back from the pty master. "Nothing sent" is shown by a later frame
// arriving first.
#include <gtest/gtest.h>
#include <termios.h>

#include "engine_fixture.h"

namespace linktest {
namespace {

std::vector<int>& Causes() {
    static std::vector<int> causes;
    return causes;
}
void RecordCause(TKMTCustomProtocol*, int cause) { Causes().push_back(cause); }

class StateMachineTest : public EngineFixture {
protected:
    void SetUp() override {
        Causes().clear();
        engine.PortName = pty.slaveName();
        ProtocolInit(&engine, RecordCause);
        ASSERT_TRUE(engine.ComPort->Connected());
    }

    void rx(uint8_t ctrl, const Bytes& payload = {}) {
        Bytes frame{ctrl};
        frame.insert(frame.end(), payload.begin(), payload.end());
        ProtocolSM(&engine, TOK_SERIAL_RX, static_cast<WORD>(frame.size()), frame.data());
    }
    void expire() { ProtocolSM(&engine, TOK_TIMER_EXP, engine.timer, nullptr); }
    void expireStale() {
        ProtocolSM(&engine, TOK_TIMER_EXP, static_cast<WORD>(engine.timer - 1), nullptr);
    }

    Frame next() {
        auto f = pty.nextFrame();
        EXPECT_TRUE(f.has_value()) << "no frame sent";
        return f.value_or(Frame{0xFF, {}});
    }
    void expectNext(uint8_t ctrl, const Bytes& payload = {}) {
        Frame f = next();
        EXPECT_EQ(f.ctrl, ctrl);
        EXPECT_EQ(f.payload, payload);
    }

    // The library starts the handshake: reset request out, reset answer in.
    void connect() {
        expire();
        expectNext(0xC0);
        rx(0xC1);
        expectNext(0x41);
        ASSERT_EQ(engine.state, StateConnected);
        Causes().clear();
    }

    int freeBuffers() {
        int n = 0;
        for (BUFFER* b = engine.freebuf.head; b != nullptr; b = b->next) ++n;
        return n;
    }
};

TEST_F(StateMachineTest, NothingIsSentBeforeTheFirstTimeout) {
    EXPECT_EQ(engine.state, StateReset);
    EXPECT_EQ(engine.ComStat.load(), 2);
    EXPECT_EQ(engine.atuser, 31);
    EXPECT_EQ(engine.count, 4);  // 200 ms
    expire();
    expectNext(0xC0);
    EXPECT_TRUE(pty.rawReceived() == (Bytes{0x02, 0x01, 0xC0, 0xC0, 0x03}));
}

TEST_F(StateMachineTest, HandshakeStartedByTheLibrary) {
    expire();
    expectNext(0xC0);
    expire();  // no answer: the request is repeated
    expectNext(0xC0);
    rx(0xC1);
    expectNext(0x41);
    EXPECT_EQ(engine.state, StateConnected);
    EXPECT_EQ(engine.ComStat.load(), 0);
    EXPECT_EQ(engine.atuser, 0);
    EXPECT_EQ(engine.timer, 0);
    EXPECT_EQ(Causes(), std::vector<int>{0});
}

TEST_F(StateMachineTest, HandshakeStartedByTheReader) {
    rx(0xC0);
    expectNext(0xC1);
    EXPECT_EQ(engine.state, StateSync);
    rx(0xC1);  // ignored in StateSync
    rx(0x40);  // ignored in StateSync
    rx(0xC0);  // a repeated reset request is answered again
    expectNext(0xC1);
    EXPECT_EQ(engine.state, StateSync);
    rx(0x41);
    EXPECT_EQ(engine.state, StateConnected);
    EXPECT_EQ(Causes(), std::vector<int>{0});
    rx(0x80);  // fence: the first frame after the handshake answers this enquiry
    expectNext(0x41);
}

TEST_F(StateMachineTest, SyncTimesOutBackToResetWithoutSending) {
    rx(0xC0);
    expectNext(0xC1);
    expire();
    EXPECT_EQ(engine.state, StateReset);
    expire();  // the following time-out sends the reset request
    expectNext(0xC0);
}

TEST_F(StateMachineTest, StaleTimerIdsAreIgnoredInEveryState) {
    expireStale();  // StateReset
    expire();
    expectNext(0xC0);

    rx(0xC0);
    expectNext(0xC1);
    expireStale();  // StateSync
    EXPECT_EQ(engine.state, StateSync);
    rx(0x41);

    const BYTE p[] = {0xA5, 1};
    ASSERT_EQ(TransmitPacket(&engine, p, 2), 1);
    expectNext(0x00, {0xA5, 1});
    expireStale();  // StateConnected: no enquiry
    EXPECT_EQ(engine.enq_ct, 0);
    expire();
    expectNext(0x80);
}

TEST_F(StateMachineTest, SequenceNumbersAlternateAndOneFrameIsOutstanding) {
    connect();
    const BYTE a[] = {0x11}, b[] = {0x22}, c[] = {0x33};
    ASSERT_EQ(TransmitPacket(&engine, a, 1), 1);
    ASSERT_EQ(TransmitPacket(&engine, b, 1), 1);  // waits behind a
    expectNext(0x00, {0x11});
    EXPECT_EQ(engine.atuser, 2);
    rx(0x40);
    expectNext(0x01, {0x22});
    EXPECT_EQ(engine.atuser, 1);
    rx(0x41);
    EXPECT_EQ(engine.lastb, nullptr);
    EXPECT_EQ(engine.timer, 0);
    EXPECT_EQ(engine.atuser, 0);
    ASSERT_EQ(TransmitPacket(&engine, c, 1), 1);
    expectNext(0x00, {0x33});
}

TEST_F(StateMachineTest, DataFramesAreAcceptedOnceAndAcknowledged) {
    connect();
    rx(0x01, {0x99});  // sequence 1 right after connect repeats "nothing yet": dropped
    rx(0x80);
    expectNext(0x41);
    rx(0x00, {0xA5, 0x00, 0x07});
    expectNext(0x40);
    rx(0x00, {0xA5, 0x00, 0x07});  // the same sequence again: dropped, no answer
    rx(0x80);
    expectNext(0x40);
    EXPECT_EQ(engine.atuser, 1);

    BYTE out[256];
    EXPECT_EQ(ReceivePacket(&engine, out), 3);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xA5, 0x00, 0x07}));
    EXPECT_EQ(ReceivePacket(&engine, out), 0);
    EXPECT_EQ(engine.atuser, 0);
    EXPECT_TRUE(engine.SEM_RecvPacket.waitUntil(0)) << "one post per accepted packet";
    EXPECT_FALSE(engine.SEM_RecvPacket.waitUntil(0));
}

TEST_F(StateMachineTest, EmptyDataFrameIsAcknowledgedButDeliversNothing) {
    connect();
    rx(0x00);
    expectNext(0x40);
    BYTE out[256];
    EXPECT_EQ(ReceivePacket(&engine, out), 0);
    EXPECT_EQ(engine.atuser, 0);
}

TEST_F(StateMachineTest, LostAcknowledgementIsRecoveredByAnEnquiry) {
    connect();
    const BYTE p[] = {0x42, 0x01};
    TransmitPacket(&engine, p, 2);
    expectNext(0x00, {0x42, 0x01});
    expire();
    expectNext(0x80);
    rx(0x40);  // the frame did arrive: completed without a resend
    EXPECT_EQ(engine.lastb, nullptr);
    EXPECT_EQ(engine.tx_seq, 1);
    EXPECT_EQ(engine.atuser, 0);
    rx(0x80);
    expectNext(0x41);  // fence: nothing was resent
}

TEST_F(StateMachineTest, LostFrameIsResentWithTheSameSequence) {
    connect();
    const BYTE p[] = {0x42};
    TransmitPacket(&engine, p, 1);
    expectNext(0x00, {0x42});
    rx(0x41);  // a wrong sequence without an enquiry: ignored
    expire();
    expectNext(0x80);
    expire();
    expectNext(0x80);
    EXPECT_EQ(engine.enq_ct, 2);
    rx(0x41);  // the answer to the enquiry: not received
    expectNext(0x00, {0x42});
    EXPECT_EQ(engine.enq_ct, 0);
    EXPECT_EQ(engine.enq_fl, 0);
    rx(0x40);
    EXPECT_EQ(engine.lastb, nullptr);
}

TEST_F(StateMachineTest, AckWithNothingOutstandingStillFlipsTheSequence) {
    connect();
    rx(0x40);
    EXPECT_EQ(engine.tx_seq, 1);
    const BYTE p[] = {0x01};
    TransmitPacket(&engine, p, 1);
    expectNext(0x01, {0x01});
}

TEST_F(StateMachineTest, TwentyUnansweredEnquiriesLoseTheLinkWithCause2) {
    connect();
    const BYTE p[] = {0x10, 0x02};
    TransmitPacket(&engine, p, 2);
    TransmitPacket(&engine, p, 2);
    expectNext(0x00, {0x10, 0x02});
    for (int i = 0; i < 20; ++i) {
        expire();
        expectNext(0x80);
    }
    EXPECT_TRUE(Causes().empty());
    expire();  // the 21st time-out
    EXPECT_EQ(Causes(), std::vector<int>{2});
    EXPECT_EQ(engine.ComStat.load(), 2);
    EXPECT_EQ(engine.state, StateReset);
    EXPECT_EQ(engine.atuser, 31);
    EXPECT_EQ(freeBuffers(), 32) << "queued packets are discarded";
    EXPECT_EQ(TransmitPacket(&engine, p, 2), 0);
    expire();  // and the handshake starts again by itself
    expectNext(0xC0);
}

TEST_F(StateMachineTest, ReaderResetDropsTheLinkWithCause1) {
    connect();
    rx(0xC1);  // a reset answer while connected is ignored
    EXPECT_EQ(engine.state, StateConnected);
    rx(0xC0);
    EXPECT_EQ(Causes(), std::vector<int>{1});
    EXPECT_EQ(engine.ComStat.load(), 1);
    EXPECT_EQ(engine.state, StateReset);
    EXPECT_NE(engine.count, 0) << "the reset timer runs";
}

TEST_F(StateMachineTest, TransmitPacketRefusals) {
    const BYTE p[255] = {};
    EXPECT_EQ(TransmitPacket(&engine, p, 1), 0) << "not connected";
    connect();
    EXPECT_EQ(TransmitPacket(&engine, p, 0), 0);
    EXPECT_EQ(TransmitPacket(&engine, p, 255), 0);
    EXPECT_EQ(engine.atuser, 0);
    for (int i = 0; i < 29; ++i) ASSERT_EQ(TransmitPacket(&engine, p, 254), 1) << i;
    EXPECT_EQ(engine.atuser, 29);
    EXPECT_EQ(TransmitPacket(&engine, p, 1), 0) << "29 in use";
    EXPECT_EQ(engine.atuser, 29);
    EXPECT_EQ(freeBuffers(), 3);
}

TEST_F(StateMachineTest, ReceivedFramesAreDroppedWhenTheUserHoldsTooMany) {
    connect();
    engine.atuser = 31;  // as if 31 buffers were in user hands
    rx(0x00, {0x01});
    rx(0x80);
    expectNext(0x41);  // the data frame was dropped unacknowledged
}

TEST_F(StateMachineTest, AutoBaudReappliesItsOnlySettingEveryFifthTimeout) {
    // A fresh start with one alternative line setting.
    engine.ComPort->Close();
    engine.AddCommsSettings("9600");
    Protocol2Init(&engine);
    ASSERT_TRUE(engine.ComPort->Connected());
    auto speed = [&] {
        termios tio;
        tcgetattr(pty.master(), &tio);
        return cfgetospeed(&tio);
    };
    EXPECT_EQ(speed(), static_cast<speed_t>(B38400));
    for (int i = 0; i < 4; ++i) {
        expire();
        expectNext(0xC0);
    }
    EXPECT_EQ(speed(), static_cast<speed_t>(B38400));
    expire();
    expectNext(0xC0);
    EXPECT_EQ(speed(), static_cast<speed_t>(B9600));
    EXPECT_EQ(engine.TOCount, 0);
}

TEST_F(StateMachineTest, RestartReportsCause2AndStartsOver) {
    connect();
    engine.ComPort->Close();
    Protocol2Init(&engine);
    EXPECT_EQ(Causes(), std::vector<int>{2});
    EXPECT_EQ(engine.state, StateReset);
    EXPECT_EQ(engine.tx_seq, 0);
    EXPECT_EQ(engine.rx_seq, 1);
    EXPECT_EQ(engine.atuser, 31);
    EXPECT_TRUE(engine.ComPort->Connected());
    expire();
    expectNext(0xC0);
}

}  // namespace
}  // namespace linktest

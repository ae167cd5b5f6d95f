// The link timer's arithmetic and ids, its expiry through the state machine,
// and the life of the process-wide tick thread.
#include "kmtppp/timer.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine_fixture.h"

namespace linktest {
namespace {

// One row for TimerArm: a time in milliseconds and the tick count it must give. A tick is 50 ms
// and a part of one counts as whole, so 51 gives 2, while 0 gives 0.
struct ArmCase {
    int ms;
    int ticks;
};

class TimerArmTest : public EngineFixture, public ::testing::WithParamInterface<ArmCase> {};

TEST_P(TimerArmTest, CountsWholeTicks) {
    TimerArm(&engine, GetParam().ms);
    EXPECT_EQ(engine.count, GetParam().ticks) << GetParam().ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(Rows, TimerArmTest,
                         ::testing::Values(ArmCase{200, 4}, ArmCase{0, 0}, ArmCase{1, 1},
                                           ArmCase{50, 1}, ArmCase{51, 2}, ArmCase{3000, 60}));

class TimerTest : public EngineFixture {
protected:
    // Recorder is shared by all tests, so the take() drops whatever an earlier one left behind,
    // which would otherwise pass for an expiry.
    void SetUp() override {
        engine.state = Recorder::State;
        Recorder::take();
    }
    // Ticks until something reaches the state machine (at most n ticks).
    int ticksToExpiry(int n) {
        // The result counts from 1, and -1 means nothing arrived. The take() that detects the
        // expiry also consumes it, so the caller can't read that record afterwards.
        for (int i = 1; i <= n; ++i) {
            TimerInterrupt(&engine);
            if (!Recorder::take().empty()) return i;
        }
        return -1;
    }
};

TEST_F(TimerTest, ExpiryCarriesTheIdOfTheTimerThatRanOut) {
    WORD id = TimerArm(&engine, 200);
    // 200 ms is 4 ticks, so three leave one to go and the next call expires the timer.
    for (int i = 0; i < 3; ++i) TimerInterrupt(&engine);
    EXPECT_TRUE(Recorder::take().empty());
    TimerInterrupt(&engine);
    auto got = Recorder::take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, TOK_TIMER_EXP);
    EXPECT_EQ(got[0].len, id);
    TimerInterrupt(&engine);  // expired timers stay quiet
    EXPECT_TRUE(Recorder::take().empty());
}

TEST_F(TimerTest, ZeroNeverExpires) {
    TimerArm(&engine, 0);
    EXPECT_EQ(ticksToExpiry(100), -1);
}

TEST_F(TimerTest, ArmingAgainReplacesTheRunningTimer) {
    WORD first = TimerArm(&engine, 50);
    // The first timer had one tick left and this one has two, so an expiry on the first tick below
    // would have to come from the replaced timer.
    WORD second = TimerArm(&engine, 100);
    EXPECT_NE(first, second);
    TimerInterrupt(&engine);
    EXPECT_TRUE(Recorder::take().empty()) << "the first timer can no longer expire";
    TimerInterrupt(&engine);
    auto got = Recorder::take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].len, second);
}

TEST_F(TimerTest, DisarmOnlyStopsTheCurrentId) {
    WORD old = TimerArm(&engine, 50);
    WORD current = TimerArm(&engine, 100);
    // A late disarm with a replaced id must leave the running timer's 2 ticks (100 ms) untouched.
    TimerDisarm(&engine, old);
    EXPECT_EQ(engine.count, 2);
    TimerDisarm(&engine, current);
    EXPECT_EQ(engine.count, 0);
    EXPECT_EQ(ticksToExpiry(10), -1);
}

TEST_F(TimerTest, IdWrapsFrom65535ToOneNeverZero) {
    engine.timer_id = 65534;
    EXPECT_EQ(TimerArm(&engine, 200), 65535);
    EXPECT_EQ(TimerArm(&engine, 200), 1);
    EXPECT_EQ(TimerArm(&engine, 200), 2);
}

TEST_F(TimerTest, TickReachesOnlyRegisteredEngines) {
    // One tick is enough to expire this timer, so a count still at 1 after CommsTimerProc() proves
    // the engine was skipped.
    TimerArm(&engine, 50);
    CommsTimerProc();  // the fixture took the engine off the list
    EXPECT_TRUE(Recorder::take().empty());
    EXPECT_EQ(engine.count, 1);
    RegisterTimer(&engine);
    CommsTimerProc();
    UnRegisterTimer(&engine);
    EXPECT_EQ(Recorder::take().size(), 1u);
}

TEST(TickThread, LivesFromTheFirstEngineToTheLast) {
    const int base = threadCount();
    EXPECT_FALSE(TKMTCustomProtocol::TickThreadRunning());
    auto a = std::make_unique<TKMTCustomProtocol>(nullptr);
    auto b = std::make_unique<TKMTCustomProtocol>(nullptr);
    EXPECT_EQ(TKMTCustomProtocol::LiveEngines(), 2);
    EXPECT_TRUE(TKMTCustomProtocol::TickThreadRunning());
    EXPECT_EQ(threadCount(), base + 1);
    a.reset();
    EXPECT_TRUE(TKMTCustomProtocol::TickThreadRunning()) << "still serving the other engine";
    b.reset();
    EXPECT_FALSE(TKMTCustomProtocol::TickThreadRunning());
    // Polled, since the process's thread count may drop slightly later than the running flag.
    EXPECT_TRUE(eventually([&] { return threadCount() == base; }));
    auto c = std::make_unique<TKMTCustomProtocol>(nullptr);
    EXPECT_TRUE(TKMTCustomProtocol::TickThreadRunning()) << "a later engine starts a new one";
}

TEST(TickThread, DrivesTheLinkTimerOfARegisteredEngine) {
    TKMTCustomProtocol engine(nullptr);
    engine.state = Recorder::State;
    Recorder::take();
    {
        // This engine is still registered, so the tick thread may work on its timer at any moment;
        // arming happens under the engine's mutex, which the block releases before the wait.
        os::Lock hold(engine.protoMutex);
        TimerArm(&engine, 100);
    }
    std::vector<Recorded> got;
    EXPECT_TRUE(eventually([&] {
        for (auto& r : Recorder::take()) got.push_back(r);
        return !got.empty();
    }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, TOK_TIMER_EXP);
}

}  // namespace
}  // namespace linktest

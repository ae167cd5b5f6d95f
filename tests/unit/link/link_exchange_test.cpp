// The link client's exchange over a pty, with a scripted reader that answers
// when a test says so: answers that come after their calls gave up never
// reach a later call, however many calls timed out before; no call waits
// longer than its own time-out (a late answer expected for its code, a link
// reset under it); a reader that drops an answer costs one call (the
// barrier), never a run of calls, and the barrier is on the wire only when
// an answer of the call's code is owed; a request goes whole or not at
// all; a lost link ends calls at once; a last exchange ends the call in
// flight and the calls waiting for their turn at once, then goes itself.
// Short time-outs; every wait is on an event with a deadline. Also run
// under the thread sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "fake_reader.h"
#include "kmtppp/kmtlink.h"
#include "watched_link.h"

namespace linktest {
namespace {

constexpr uint8_t kCodeA = 0xA1;
constexpr uint8_t kCodeB = 0xB1;
constexpr uint8_t kCodeC = 0xC1;
constexpr uint8_t kIgnored = 0xD1;  // a code the scripted reader never answers
constexpr uint8_t kClose = 0x08;
constexpr uint8_t kChain = TKMTLink::kChainMarker;
constexpr int kGiveUpMs = 150;  // time-out of the calls meant to time out
// The barrier requests the link client sends before a call whose code is
// owed: the reader-information request, else an LED request for no LED.
const Bytes kBarrier{0x02};
const Bytes kBarrierLed{0x04, 0x00, 0x00};

bool isBarrier(const Bytes& p) { return p == kBarrier || p == kBarrierLed; }

// What one call gave, and when it ended.
struct Outcome {
    int rc = -1;
    Bytes response;
    Clock::time_point start;
    Clock::time_point end;
    // Milliseconds the call took, and from `t` to its end.
    long long took() const { return msBetween(start, end); }
    long long endedAfter(Clock::time_point t) const { return msBetween(t, end); }
    static long long msBetween(Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration_cast<milliseconds>(b - a).count();
    }
};

FakeReader::Responder Echo() {
    return [](const Bytes& p) { return std::vector<Bytes>{{p[0], 0x00}}; };
}

// Answers `request` with `answers`, every other packet with nothing.
FakeReader::Responder AnswerOnly(Bytes request, std::vector<Bytes> answers) {
    return [request, answers](const Bytes& p) {
        return p == request ? answers : std::vector<Bytes>{};
    };
}

// A slow reader that answers in order: the late answers of the requests
// before come first, sent before the answer of the next packet it gets (a
// barrier, answered with its code and 00, or `request`).
FakeReader::Responder AnswerInOrder(Bytes request, std::vector<Bytes> late, Bytes answer) {
    auto lateSent = std::make_shared<bool>(false);  // the reader's thread only
    return [request, late, answer, lateSent](const Bytes& p) -> std::vector<Bytes> {
        std::vector<Bytes> out;
        if (!*lateSent) {
            out = late;
            *lateSent = true;
        }
        if (isBarrier(p)) {
            out.push_back({p[0], 0x00});
        } else if (p == request) {
            out.push_back(answer);
        }
        return out;
    };
}

// Answers every request with its code, 00 and its second byte (so the
// answers of one code differ), except that the first `drops` requests of
// `code` are taken and never answered; chain parts get no answer.
FakeReader::Responder Dropping(uint8_t code, std::shared_ptr<std::atomic<int>> drops) {
    return [code, drops](const Bytes& p) -> std::vector<Bytes> {
        if (p[0] == kChain) return {};
        if (p[0] == code && drops->fetch_sub(1) > 0) return {};
        Bytes answer{p[0], 0x00};
        if (p.size() > 1) answer.push_back(p[1]);
        return {answer};
    };
}

class ExchangeTest : public ::testing::Test {
protected:
    void open() {
        ASSERT_EQ(link.OpenLink(pty.slaveName().c_str(), os::LineSettings{}), 0);
        ASSERT_TRUE(link.Connected());
    }

    Outcome call(const Bytes& request, int timeoutMs) {
        return exchange(request, timeoutMs, false);
    }
    Outcome last(const Bytes& request, int timeoutMs) { return exchange(request, timeoutMs, true); }
    std::future<Outcome> callAsync(const Bytes& request, int timeoutMs) {
        return std::async(std::launch::async,
                          [this, request, timeoutMs] { return call(request, timeoutMs); });
    }

    PtyPair pty;
    FakeReader reader{pty};
    WatchedLink link;

private:
    Outcome exchange(const Bytes& request, int timeoutMs, bool lastOne) {
        std::vector<BYTE> response(TKMTLink::kRecvBufSize);
        int len = 0;
        Outcome out;
        out.start = Clock::now();
        const auto size = static_cast<short>(request.size());
        out.rc = lastOne ? link.LastLinkAPI(request.data(), size, response.data(), timeoutMs, &len)
                         : link.LinkAPI(request.data(), size, response.data(), timeoutMs, &len);
        out.end = Clock::now();
        out.response.assign(response.begin(), response.begin() + len);
        return out;
    }
};

// ---- Late answers

struct LateCase {
    const char* name;
    std::vector<Bytes> unanswered;  // calls that time out first, in this order
    Bytes request;                  // the call that follows them
    std::vector<Bytes> late;        // the answers the reader owes them, sent late
    Bytes expected;                 // the response that call must get
};

Bytes chainPart(uint8_t fill) {
    Bytes p(TKMTLink::kMaxPacket, fill);
    p[0] = kChain;
    p[1] = 0x00;
    return p;
}

void PrintTo(const LateCase& row, std::ostream* os) { *os << row.name; }

class LateAnswerTest : public ExchangeTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswerTest, NeverReachesALaterCall) {
    const LateCase& row = GetParam();
    open();  // the reader answers nothing yet
    for (const Bytes& request : row.unanswered) {
        ASSERT_EQ(call(request, kGiveUpMs).rc, TKMTLink::kTimeoutCode);
    }
    reader.setResponder(AnswerInOrder(row.request, row.late, row.expected));
    const Outcome out = call(row.request, 2000);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.response, row.expected);
}

// The reader answers in order: the late answers come first, then the
// answer of the call that waits (after its barrier's, when it needs one).
// What was sent before decides what is owed late: a call whose code was
// owed sent only its barrier, which timed out too.
INSTANTIATE_TEST_SUITE_P(
    Rows, LateAnswerTest,
    ::testing::Values(
        // The second time-out must not make the first one's answer look new.
        LateCase{"TwoTimeOutsInARowThenTheFirstCodeAgain",
                 {{kCodeA, 0x01}, {kCodeB}},
                 {kCodeA, 0x02},
                 {{kCodeA, 0x00, 0x11}, {kCodeB, 0x00}},
                 {kCodeA, 0x00, 0x22}},
        // The second and third calls sent barriers (02, then 04 00 00) only.
        LateCase{"ThreeTimeOutsOfOneCode",
                 {{kCodeA, 0x01}, {kCodeA, 0x02}, {kCodeA, 0x03}},
                 {kCodeA, 0x04},
                 {{kCodeA, 0x00, 0x11}, {kBarrier[0], 0x00}, {kBarrierLed[0], 0x00}},
                 {kCodeA, 0x00, 0x22}},
        // B's answer says the reader passed over the first request.
        LateCase{"AnAnswerToALaterRequestClearsTheOlderOnes",
                 {{kCodeA, 0x01}, {kCodeB}},
                 {kCodeA, 0x02},
                 {{kCodeB, 0x00, 0x33}},
                 {kCodeA, 0x00, 0x22}},
        LateCase{"ALateChainedAnswerGoesWithItsParts",
                 {{kCodeA, 0x01}},
                 {kCodeA, 0x02},
                 {chainPart(0x11), {kCodeA, 0x11, 0x11}},
                 {kCodeA, 0x00, 0x22}},
        LateCase{"AnotherRequestAfterATimeOut",
                 {{kCodeA, 0x01}},
                 {kCodeC},
                 {{kCodeA, 0x00, 0x11}},
                 {kCodeC, 0x00, 0x44}},
        // A stray final packet ends the chain before it: those parts were
        // not the waiting call's.
        LateCase{"AStrayTakesItsChainPartsAlong",
                 {},
                 {kCodeA, 0x02},
                 {chainPart(0x55), {0x77, 0x05}},
                 {kCodeA, 0x00, 0x22}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The bound of the late answers

// The link remembers the codes of the last 64 calls that timed out: after
// a first call of A and then calls of other codes (each its own, so that
// none needs a barrier), all timing out, the reader, answering in order,
// sends A's late answer before the answer of the next call of A. With 64
// in a row the link still knows it is A's late answer; the 65th forgot
// the oldest (a reader answering in order cannot still hold it behind 64
// others), so the answer of its code is the waiting call's.
struct BoundCase {
    const char* name;
    int timeOuts;
    Bytes expected;
};
void PrintTo(const BoundCase& row, std::ostream* os) { *os << row.name; }

class LateAnswerBound : public ExchangeTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(LateAnswerBound, TheLinkRemembersTheLast64TimeOuts) {
    const BoundCase& row = GetParam();
    open();  // the reader answers nothing yet
    ASSERT_EQ(call({kCodeA, 0x01}, kGiveUpMs).rc, TKMTLink::kTimeoutCode);
    for (int i = 1; i < row.timeOuts; ++i) {
        const Bytes request{static_cast<BYTE>(0x40 + i), 0x01};  // 0x41 .. 0x80
        ASSERT_EQ(call(request, kGiveUpMs).rc, TKMTLink::kTimeoutCode) << i;
    }
    // Each of them reached the reader whole before it gave up.
    ASSERT_EQ(reader.packets().size(), static_cast<size_t>(row.timeOuts));
    reader.setResponder(
        AnswerInOrder({kCodeA, 0x02}, {{kCodeA, 0x00, 0x11}}, {kCodeA, 0x00, 0x22}));
    const Outcome out = call({kCodeA, 0x02}, 2000);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.response, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, LateAnswerBound,
                         ::testing::Values(BoundCase{"SixtyFourInARow", 64, {kCodeA, 0x00, 0x22}},
                                           BoundCase{"SixtyFiveInARow", 65, {kCodeA, 0x00, 0x11}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- No call waits longer than its own time-out

TEST_F(ExchangeTest, ACallOfACodeWhoseAnswerIsOverdueWaitsOnlyItsOwnTimeOut) {
    reader.setResponder([](const Bytes& p) {
        return p[0] == kIgnored ? std::vector<Bytes>{} : std::vector<Bytes>{{p[0], 0x00}};
    });
    open();
    // Waiting twice would take 2 s: the bound leaves room for a loaded
    // machine and still tells one wait from two.
    constexpr int kTimeOut = 1000;
    const Outcome first = call({kIgnored, 0x01}, kTimeOut);
    EXPECT_EQ(first.rc, TKMTLink::kTimeoutCode);
    const Outcome second = call({kIgnored, 0x02}, kTimeOut);
    EXPECT_EQ(second.rc, TKMTLink::kTimeoutCode);
    EXPECT_GE(second.took(), kTimeOut);
    EXPECT_LT(second.took(), 2 * kTimeOut - 100) << "waited for the late answer first";

    // An answer to another request tells that the reader passed over both:
    // the code is answered again.
    EXPECT_EQ(call({kCodeC}, 2000).rc, 0);
    reader.setResponder(Echo());
    const Outcome again = call({kIgnored, 0x03}, 2000);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.response, (Bytes{kIgnored, 0x00}));
}

TEST_F(ExchangeTest, AReaderResetEndsTheWaitingCallAndForgetsTheLateAnswers) {
    reader.setResponder([](const Bytes& p) {
        return p[0] == kIgnored ? std::vector<Bytes>{} : std::vector<Bytes>{{p[0], 0x00}};
    });
    open();
    ASSERT_EQ(call({kIgnored, 0x01}, kGiveUpMs).rc, TKMTLink::kTimeoutCode);

    // The reader restarts while the next call of the code waits: that
    // call's request went with the link, so it ends now.
    // Its packets: the first call's, the barrier, its own.
    std::thread resetter([&] {
        if (reader.waitPackets(3, milliseconds(5000))) reader.sendResetRequest();
    });
    const Outcome waiting = call({kIgnored, 0x02}, 3000);
    resetter.join();
    EXPECT_EQ(waiting.rc, TKMTLink::kTimeoutCode);
    EXPECT_LT(waiting.took(), 1500) << "the link change did not wake the call";

    // The reader's queue went too: nothing late is expected any more, and
    // the next answer of the code is taken at once.
    ASSERT_TRUE(link.waitCause(0, 2, milliseconds(2000))) << "the link did not come back";
    reader.setResponder(Echo());
    const Outcome after = call({kIgnored, 0x03}, 3000);
    EXPECT_EQ(after.rc, 0);
    EXPECT_EQ(after.response, (Bytes{kIgnored, 0x00}));
    EXPECT_LT(after.took(), 1000);
}

// A call that gets its turn while the link is being set up again (the
// reader reset it and has not answered the handshake yet) waits for the
// link within its time-out and then goes, instead of being refused.
TEST_F(ExchangeTest, ACallMadeWhileTheLinkIsSetUpAgainWaitsForIt) {
    reader.setResponder(Echo());
    open();
    reader.setSilent(true);  // the handshake goes unanswered for now
    reader.sendResetRequest();
    ASSERT_TRUE(link.waitCause(1, 1, milliseconds(2000)));

    std::atomic<bool> calling{false};
    std::thread answerer([&] {
        while (!calling.load()) std::this_thread::yield();
        reader.setSilent(false);
    });
    calling = true;
    const Outcome after = call({kCodeC, 0x01}, 3000);
    answerer.join();
    EXPECT_EQ(after.rc, 0);
    EXPECT_EQ(after.response, (Bytes{kCodeC, 0x00}));
    EXPECT_LT(after.took(), 2000);
}

// A link that stays down: the call still ends within its own time-out.
TEST_F(ExchangeTest, ACallOnALinkThatStaysDownEndsAtItsTimeOut) {
    open();
    reader.setSilent(true);
    reader.sendResetRequest();
    ASSERT_TRUE(link.waitCause(1, 1, milliseconds(2000)));
    // Waiting for the link and then again for the response would take twice
    // the time-out: the bound between the two leaves a loaded machine (or
    // qemu) most of a time-out to wake the caller late. The library counts
    // whole milliseconds, so the call may end up to 1 ms before the test's
    // finer clock says the time-out is over.
    constexpr int kTimeOut = 1500;
    const Outcome down = call({kCodeC, 0x01}, kTimeOut);
    EXPECT_EQ(down.rc, TKMTLink::kTimeoutCode);
    EXPECT_GE(down.took(), kTimeOut - 1);
    EXPECT_LT(down.took(), 2 * kTimeOut - 100);
}

// ---- A dropped answer costs one call: the barrier

class DroppedAnswerTest : public ExchangeTest {
protected:
    // The reader drops the first n answers of `code`.
    void dropFirst(uint8_t code, int n) {
        drops_->store(n);
        reader.setResponder(Dropping(code, drops_));
    }
    // Calls of `code` numbered from..to in a row, each answered with its
    // own number within a second.
    void expectAnswered(uint8_t code, uint8_t from, uint8_t to) {
        for (uint8_t i = from; i <= to; ++i) {
            const Outcome out = call({code, i}, 3000);
            EXPECT_EQ(out.rc, 0) << "call " << int(i);
            EXPECT_EQ(out.response, (Bytes{code, 0x00, i})) << "call " << int(i);
            EXPECT_LT(out.took(), 1000) << "call " << int(i);
        }
    }

    std::shared_ptr<std::atomic<int>> drops_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(DroppedAnswerTest, OnlyTheDroppedCallFailsAndTheBarrierGoesOnce) {
    dropFirst(kCodeA, 1);
    open();
    EXPECT_EQ(call({kCodeA, 1}, kGiveUpMs).rc, TKMTLink::kTimeoutCode);
    expectAnswered(kCodeA, 2, 4);
    EXPECT_EQ(reader.packets(),
              (std::vector<Bytes>{{kCodeA, 1}, kBarrier, {kCodeA, 2}, {kCodeA, 3}, {kCodeA, 4}}));
}

TEST_F(DroppedAnswerTest, TwoDroppedInARowCostTwoCalls) {
    dropFirst(kCodeA, 2);
    open();
    EXPECT_EQ(call({kCodeA, 1}, kGiveUpMs).rc, TKMTLink::kTimeoutCode);
    EXPECT_EQ(call({kCodeA, 2}, kGiveUpMs).rc, TKMTLink::kTimeoutCode);
    expectAnswered(kCodeA, 3, 5);
    EXPECT_EQ(
        reader.packets(),
        (std::vector<Bytes>{
            {kCodeA, 1}, kBarrier, {kCodeA, 2}, kBarrier, {kCodeA, 3}, {kCodeA, 4}, {kCodeA, 5}}));
}

// A reader reset takes what was owed with it: the next call of the code
// goes without a barrier.
TEST_F(DroppedAnswerTest, NoBarrierAfterAResetTookTheOwedAnswer) {
    dropFirst(kCodeA, 1);
    open();
    EXPECT_EQ(call({kCodeA, 1}, kGiveUpMs).rc, TKMTLink::kTimeoutCode);
    reader.sendResetRequest();
    ASSERT_TRUE(link.waitCause(0, 2, milliseconds(2000))) << "the link did not come back";
    expectAnswered(kCodeA, 2, 3);
    EXPECT_EQ(reader.packets(), (std::vector<Bytes>{{kCodeA, 1}, {kCodeA, 2}, {kCodeA, 3}}));
}

// The reader-information request cannot be its own barrier.
TEST_F(DroppedAnswerTest, ADroppedReaderInformationAnswerIsPassedByTheLedRequest) {
    dropFirst(kBarrier[0], 1);
    open();
    EXPECT_EQ(call(kBarrier, kGiveUpMs).rc, TKMTLink::kTimeoutCode);
    const Outcome out = call(kBarrier, 3000);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.response, (Bytes{kBarrier[0], 0x00}));
    EXPECT_EQ(reader.packets(), (std::vector<Bytes>{kBarrier, kBarrierLed, kBarrier}));
}

// Nothing of the call's code owed: no barrier, whatever else timed out.
TEST_F(DroppedAnswerTest, NoBarrierWhileNothingOfTheCallsCodeIsOwed) {
    open();
    dropFirst(kCodeB, 0);
    expectAnswered(kCodeA, 1, 2);
    dropFirst(kCodeB, 1);
    EXPECT_EQ(call({kCodeB, 1}, kGiveUpMs).rc, TKMTLink::kTimeoutCode);
    expectAnswered(kCodeA, 3, 3);
    // A's answer said the reader is past B's request: B goes as it is.
    expectAnswered(kCodeB, 2, 2);
    EXPECT_EQ(
        reader.packets(),
        (std::vector<Bytes>{{kCodeA, 1}, {kCodeA, 2}, {kCodeB, 1}, {kCodeA, 3}, {kCodeB, 2}}));
}

TEST_F(DroppedAnswerTest, AnUnansweredBarrierEndsTheCallWithoutItsRequest) {
    dropFirst(kCodeA, 1);
    open();
    EXPECT_EQ(call({kCodeA, 1}, kGiveUpMs).rc, TKMTLink::kTimeoutCode);
    reader.setResponder([](const Bytes&) { return std::vector<Bytes>{}; });
    constexpr int kTimeOut = 500;
    const Outcome blocked = call({kCodeA, 2}, kTimeOut);
    EXPECT_EQ(blocked.rc, TKMTLink::kTimeoutCode);
    EXPECT_GE(blocked.took(), kTimeOut);
    EXPECT_LT(blocked.took(), 2 * kTimeOut) << "the barrier waited longer than the call";
    EXPECT_EQ(reader.packets(), (std::vector<Bytes>{{kCodeA, 1}, kBarrier}));

    // The reader answers again. The first barrier is owed now too, so the
    // next one is the LED request, and the call goes.
    dropFirst(kCodeA, 0);
    expectAnswered(kCodeA, 3, 4);
    EXPECT_EQ(reader.packets(),
              (std::vector<Bytes>{{kCodeA, 1}, kBarrier, kBarrierLed, {kCodeA, 3}, {kCodeA, 4}}));
}

// ---- A request goes whole or not at all

Bytes longRequest(uint8_t code, size_t length) {
    Bytes r(length, 0x5A);
    r[0] = code;
    return r;
}

// More packets than the link can queue: the first ones must not go, or
// the reader would join them to the next request's last packet.
TEST_F(ExchangeTest, ARequestThatCannotBeQueuedWholeIsNotSentAtAll) {
    reader.setResponder(Dropping(kCodeC, std::make_shared<std::atomic<int>>(0)));
    open();
    const Outcome tooLong = call(longRequest(kCodeC, 7300), 2000);  // 30 packets
    EXPECT_EQ(tooLong.rc, TKMTLink::kTimeoutCode);
    EXPECT_LT(tooLong.took(), 1000) << "nothing was sent: no answer can come";

    const Outcome next = call({kCodeB, 0x01}, 2000);
    EXPECT_EQ(next.rc, 0);
    EXPECT_EQ(reader.packets(), (std::vector<Bytes>{{kCodeB, 0x01}}));

    // The longest request the queue holds whole still goes: 28 chain packets
    // and a full last one.
    const Outcome longest = call(longRequest(kCodeC, 7280), 3000);
    EXPECT_EQ(longest.rc, 0);
    EXPECT_EQ(reader.packets().size(), 1u + 29u);
}

// ---- A lost link ends calls at once

// The reader stops answering: the call in flight ends when the link is
// declared lost (not at its own, later time-out), and every call made
// until the link is up again ends at once with 253.
TEST_F(ExchangeTest, ALostLinkEndsTheCallsAtOnceUntilItIsUpAgain) {
    reader.setResponder(Echo());
    open();
    reader.setSilent(true);
    const Outcome inFlight = call({kCodeA, 0x01}, 9000);
    EXPECT_EQ(inFlight.rc, TKMTLink::kNotConnectedCode);
    EXPECT_LT(inFlight.took(), 7000) << "not ended by the link loss";
    ASSERT_TRUE(link.waitCause(2, 1, milliseconds(100)));
    for (uint8_t i = 2; i <= 3; ++i) {
        const Outcome down = call({kCodeA, i}, 3000);
        EXPECT_EQ(down.rc, TKMTLink::kNotConnectedCode);
        EXPECT_LT(down.took(), 200);
    }
    reader.setSilent(false);
    ASSERT_TRUE(link.waitCause(0, 2, milliseconds(3000))) << "the link did not come back";
    const Outcome up = call({kCodeA, 0x04}, 3000);
    EXPECT_EQ(up.rc, 0);
    EXPECT_EQ(reader.packets().back(), (Bytes{kCodeA, 0x04}));
}

// ---- The last exchange of a closing link

TEST_F(ExchangeTest, ALastExchangeEndsTheCallsOnTheLinkAndGoesAtOnce) {
    // The reader answers the close request only, after the late answer of
    // the call in flight.
    reader.setResponder(AnswerOnly({kClose}, {{kIgnored, 0x00, 0x11}, {kClose, 0x00}}));
    open();
    auto inFlight = callAsync({kIgnored, 0x01}, 5000);
    ASSERT_TRUE(reader.waitPackets(1, milliseconds(2000)));
    std::atomic<bool> queuedCalled{false};
    auto queued = std::async(std::launch::async, [&] {
        queuedCalled = true;
        return call({kIgnored, 0x02}, 5000);
    });
    ASSERT_TRUE(eventually([&] { return queuedCalled.load(); }));

    const Outcome close = last({kClose}, 1000);
    EXPECT_EQ(close.rc, 0);
    EXPECT_EQ(close.response, (Bytes{kClose, 0x00}));
    EXPECT_LT(close.took(), 1000);
    for (auto* other : {&inFlight, &queued}) {
        const Outcome out = other->get();
        EXPECT_EQ(out.rc, TKMTLink::kNotConnectedCode);
        EXPECT_LT(out.endedAfter(close.start), 500) << "not ended by the close";
    }
    // The close request followed the request in flight; the queued call
    // never sent its own.
    EXPECT_EQ(reader.packets(), (std::vector<Bytes>{{kIgnored, 0x01}, {kClose}}));

    // Until the link is closed, calls end at once; after a new open they
    // are served again.
    const Outcome late = call({kCodeC}, 3000);
    EXPECT_EQ(late.rc, TKMTLink::kNotConnectedCode);
    EXPECT_LT(late.took(), 100);
    EXPECT_EQ(last({kClose}, 1000).rc, TKMTLink::kNotConnectedCode) << "one last exchange only";
    link.CloseLink();
    open();
    reader.setResponder(Echo());
    EXPECT_EQ(call({kCodeC}, 2000).rc, 0);
}

TEST_F(ExchangeTest, ALastExchangeToASilentReaderTakesItsOwnTimeOutAndNoMore) {
    open();  // the reader answers nothing
    auto inFlight = callAsync({kIgnored, 0x01}, 5000);
    ASSERT_TRUE(reader.waitPackets(1, milliseconds(2000)));
    constexpr int kTimeOut = 600;
    const Outcome close = last({kClose}, kTimeOut);
    EXPECT_EQ(close.rc, TKMTLink::kTimeoutCode);
    EXPECT_GE(close.took(), kTimeOut);
    EXPECT_LT(close.took(), kTimeOut + 300);
    const Outcome out = inFlight.get();
    EXPECT_EQ(out.rc, TKMTLink::kNotConnectedCode);
    EXPECT_LT(out.endedAfter(close.start), 300);
    EXPECT_TRUE(reader.waitPackets(2, milliseconds(100))) << "the close request was not sent";
}

TEST_F(ExchangeTest, CloseLinkEndsTheCallInFlightAndTheQueuedOnes) {
    open();  // the reader answers nothing
    std::vector<std::future<Outcome>> calls;
    calls.push_back(callAsync({kIgnored, 0x01}, 5000));
    ASSERT_TRUE(reader.waitPackets(1, milliseconds(2000)));
    for (uint8_t i = 2; i <= 4; ++i) calls.push_back(callAsync({kIgnored, i}, 5000));
    const auto closed = Clock::now();
    link.CloseLink();
    for (auto& c : calls) {
        const Outcome out = c.get();
        EXPECT_EQ(out.rc, TKMTLink::kNotConnectedCode);
        EXPECT_LT(out.endedAfter(closed), 500);
    }
}

}  // namespace
}  // namespace linktest

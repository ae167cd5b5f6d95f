// Closing a reader while another thread is inside a call on it and the
// reader has stopped answering that call: the call in flight ends at once
// with its failure code, so does a call waiting for its turn behind it, and
// the close request goes out at once; the whole JT_CloseReader takes at most
// the close request's own time-out (3 s), not that plus the call's.
//
// Timings are checked against bounds with a wide margin (a close used to
// take up to 6 s); every wait is on an event with a deadline.
#include <cstdio>
#include <future>
#include <memory>

#include "lane_harness.h"
#include "tollrdr_sim/m1_card.h"

namespace tollrdr::itest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCloseTimeOut = 3000ms;  // the close request's own time-out
constexpr auto kAtOnce = 1000ms;        // "at once", with room for a loaded machine
constexpr uint8_t kVersionRequest = 0x02;
constexpr uint8_t kCloseRequest = 0x08;

struct Ended {
    int rc;
    Clock::time_point at;
};

class CloseDuringCall : public VariantLaneTest {
protected:
    // JT_ReaderVersion on another thread, once its request has reached the
    // reader.
    std::future<Ended> versionInFlight(int h) {
        auto call = std::async(std::launch::async, [this, h] {
            char id[40] = {};
            char api[20] = {};
            const int rc = lane()->JT_ReaderVersion(h, id, sizeof id, api, sizeof api);
            return Ended{rc, Clock::now()};
        });
        EXPECT_EQ(lane().waitForRecords(1).size(), 1u) << "the version request is not out";
        return call;
    }
    // JT_ResetRF on another thread, once it has written its trace line: it
    // then waits for its turn behind the call in flight.
    std::future<Ended> resetQueued(int h) {
        auto call = std::async(std::launch::async, [this, h] {
            const int rc = lane()->JT_ResetRF(h);
            return Ended{rc, Clock::now()};
        });
        EXPECT_TRUE(lane().waitForTrace("Handle " + std::to_string(h) + " : JT_ResetRF"));
        return call;
    }
    // The reader answers none of the requests `silent` says.
    void stopAnswering(std::function<bool(uint8_t code)> silent) {
        lane().sim().setHandler([silent](const Bytes& request) -> std::optional<Bytes> {
            if (silent(request[0])) return Bytes{};  // send nothing
            return std::nullopt;
        });
    }
};

TEST_P(CloseDuringCall, ASilentReaderIsClosedWithinTheCloseRequestsOwnTimeOut) {
    Lane& lane = start();
    const int h = lane.openReader();
    stopAnswering([](uint8_t) { return true; });
    auto version = versionInFlight(h);
    auto reset = resetQueued(h);

    const auto start = Clock::now();
    EXPECT_EQ(lane->JT_CloseReader(h), -2000);  // the close request got no answer either
    EXPECT_LT(Clock::now() - start, kCloseTimeOut + kAtOnce);

    const Ended inFlight = version.get();
    EXPECT_EQ(inFlight.rc, -2000);
    EXPECT_LT(inFlight.at - start, kAtOnce) << "the call in flight waited out its time-out";
    const Ended queued = reset.get();
    EXPECT_TRUE(queued.rc == -2000 || queued.rc == -1000) << queued.rc;
    EXPECT_LT(queued.at - start, kAtOnce) << "the queued call waited for its turn";

    // The close request went out at once, right after the version request;
    // the queued reset never did.
    const std::vector<sim::Record> records = lane.sim().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytes, Bytes{kVersionRequest});
    EXPECT_EQ(records[1].bytes, Bytes{kCloseRequest});
    EXPECT_LT(records[1].at - start, kAtOnce);
    EXPECT_EQ(lane->JT_GetLastError(h), -1000) << "the handle is gone";
}

TEST_P(CloseDuringCall, AReaderThatStillAnswersTheCloseIsClosedAtOnce) {
    Lane& lane = start();
    const int h = lane.openReader();
    stopAnswering([](uint8_t code) { return code == kVersionRequest; });
    auto version = versionInFlight(h);

    const auto start = Clock::now();
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
    EXPECT_LT(Clock::now() - start, kAtOnce) << "the close waited behind the call in flight";
    EXPECT_EQ(version.get().rc, -2000);
    EXPECT_EQ(lane.records(), (std::vector<Bytes>{{kVersionRequest}, {kCloseRequest}}));
    // The handle number is given back and the reader opens again.
    EXPECT_EQ(lane.open(), h);
    EXPECT_EQ(lane->JT_ResetRF(h), 0);
}

// The reader falls silent after the card was opened (switched off, its
// cable cut). Closing the card fails by its time-out (252); the link is
// declared lost while the reader's close waits, which ends it at once (253)
// instead of a wait for a link that is not coming back: the whole close
// costs about one link-loss time (4.2 s after the last request the reader
// took), not that plus the close request's time-out.
TEST_P(CloseDuringCall, ASilentReaderIsClosedWithinOneLinkLossTime) {
    constexpr auto kLinkLoss = 4200ms;  // 21 link time-outs of 200 ms
    Lane& lane = start();
    const int h = lane.openReader();
    lane.model().insertCard(std::make_shared<sim::M1Card>());
    int place = -1;
    char serial[40] = {};
    ASSERT_GE(lane->JT_OpenCard(h, &place, serial), 0);
    lane.sim().setSilent(true);

    const auto start = Clock::now();
    EXPECT_EQ(lane->JT_CloseCard(h), -2000);
    // 252 when the close-card request was all; the CPC variant resets the
    // field after it, whose request finds the link lost (253).
    const int cardError = lane->JT_GetLastError(h);
    EXPECT_TRUE(cardError == 252 || cardError == 253) << cardError;
    const auto cardClosed = Clock::now();
    EXPECT_EQ(lane->JT_CloseReader(h), -2000);
    const auto end = Clock::now();
    std::printf(
        "silent reader (%s): JT_CloseCard %lld ms, JT_CloseReader %lld ms\n",
        variantName(GetParam()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(cardClosed - start).count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - cardClosed).count()));
    EXPECT_LT(end - start, kLinkLoss + kAtOnce);
    // The trace says why, in words.
    EXPECT_TRUE(lane.waitForTrace("Request 18: no answer in time"));
    EXPECT_TRUE(lane.waitForTrace("Request 08: the link was lost before its answer came") ||
                lane.waitForTrace("Request 08 not sent: the link is lost (the reader stopped "
                                  "answering, or its port is gone)"));
}

INSTANTIATE_TEST_SUITE_P(Lane, CloseDuringCall, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

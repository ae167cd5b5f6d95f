// Several threads on several handles at once: calls on different handles run
// side by side, the process-wide unit and scan mask and the last errors are
// written from many threads, and a handle closed by one thread while another
// is inside a call on it ends that call with a failure code instead of
// freeing its link under it. Run under the thread sanitizer as well.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "lane_harness.h"

namespace tollrdr::itest {
namespace {

class Threads : public VariantLaneTest {};

TEST_P(Threads, CallsOnTwoHandlesFromManyThreads) {
    LaneConfig config;
    config.extraReaders = 1;
    config.extraIni = "[ADDVALUES]\nRESETRFONCLOSE=2\n";
    Lane& lane = start(config);
    const int handles[2] = {lane.openReader("COM1"), lane.openReader("COM2")};
    lane.sim(1).overrideReturnCode(0x61, 0x07, 1000);

    constexpr int kThreads = 4;
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int h = handles[t % 2];
            for (int i = 0; i < kRounds; ++i) {
                if (lane->JT_SelectRWUnit(h, static_cast<unsigned char>(i % 3)) != 0) ++failures;
                if (lane->JT_SetScanRWUnits(h, static_cast<unsigned char>(i)) != 0) ++failures;
                // Closing reads the unit and mask others write (CPC variant).
                if (lane->JT_CloseCard(h) != 0) ++failures;
                lane->JT_ResetRF(h);  // fails on the second reader
                lane->JT_GetLastError(h);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(lane->JT_GetLastError(handles[0]), 0);
    EXPECT_EQ(lane->JT_GetLastError(handles[1]), 7);
}

TEST_P(Threads, AHandleClosedDuringACallEndsThatCall) {
    Lane& lane = start();
    const int h = lane.openReader();
    // Beeping pauses 200 ms after each beep, outside any exchange.
    auto beeping = std::async(std::launch::async, [&] { return lane->JT_AudioControl(h, 3, 0); });
    ASSERT_EQ(lane.waitForRecords(1).size(), 1u);
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
    const int rc = beeping.get();
    // The close ends a beep whose exchange is in flight (-2000), or the
    // next beep finds the handle gone (-1000).
    EXPECT_TRUE(rc == -2000 || rc == -1000) << rc;
    EXPECT_EQ(lane->JT_GetLastError(h), -1000);
}

// A call looks its handle up once. Closed while the call pauses between its
// requests, and issued again to another reader, the handle's number does not
// take the rest of the call along: nothing of it reaches the other reader,
// which then serves its own calls on that number.
TEST_P(Threads, AHandleIssuedAgainDuringACallKeepsTheRestOfTheCallOffTheNewReader) {
    LaneConfig config;
    config.extraReaders = 1;
    Lane& lane = start(config);
    const int h = lane.openReader("COM1");
    auto beeping = std::async(std::launch::async, [&] { return lane->JT_AudioControl(h, 3, 0); });
    ASSERT_EQ(lane.waitForRecords(1).size(), 1u);
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
    // The most recent handle's number is given back, so the next reader
    // opened gets it.
    ASSERT_EQ(lane.open("COM2"), h);
    EXPECT_EQ(beeping.get(), -2000);
    const Bytes beep = bytes("05 08 01");
    for (const auto& record : lane.sim(1).records()) EXPECT_NE(record.bytes, beep);
    // The number now names the second reader, and works there.
    lane.sim(1).clearRecords();
    EXPECT_EQ(lane->JT_AudioControl(h, 1, 0), 0);
    const auto beeps = lane.sim(1).waitForRecords(1, 3s);
    ASSERT_TRUE(beeps.has_value());
    EXPECT_EQ(beeps->front().bytes, beep);
}

TEST_P(Threads, ReadersOpenedAtOnceGetDistinctHandles) {
    LaneConfig config;
    config.extraReaders = 1;
    config.cardTune = "[CARDTIMING]\nREQA=10\n";
    Lane& lane = start(config);
    auto first = std::async(std::launch::async, [&] { return lane.open("COM1"); });
    auto second = std::async(std::launch::async, [&] { return lane.open("COM2"); });
    const int a = first.get();
    const int b = second.get();
    EXPECT_TRUE((a == 1 && b == 2) || (a == 2 && b == 1)) << a << " " << b;
    // Both readers got the whole tuning record, its check value intact.
    for (int i = 0; i < 2; ++i) {
        const Bytes record = lane.sim(i).model().tuningRecord().value_or(Bytes{});
        ASSERT_EQ(record.size(), 9u) << i;
        EXPECT_EQ(Bytes(record.begin(), record.begin() + 7), bytes("9C 07 99 DF 01 0A 00")) << i;
        EXPECT_TRUE(sim::tuningCheckValid(record)) << i;
    }
}

// The state letter of one of this process's threads ('R' running, 'S'
// waiting, ...), or 0 when it cannot be read.
char threadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// A thread that has come to wait: seen waiting on two polls 1 ms apart, so
// that a moment's wait for a lock on its way in does not count. Polled
// with a deadline of 5 s, well past what a loaded machine takes.
bool waitsNow(pid_t tid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = threadState(tid) == 'S' ? seen + 1 : 0;
        if (seen == 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Calls on one handle are served first come, first served: while one call
// waits for its answer, eight more come one after another (each once the
// one before it waits for its turn); the reader gets their requests in that
// order. Several rounds, so that a lucky order does not pass.
TEST_P(Threads, CallersOnOneHandleAreServedInTheOrderTheyCame) {
    Lane& lane = start();
    const int h = lane.openReader();
    // The reader holds back its answer to the unit request until released.
    lane.sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (request[0] == 0x62) return Bytes{};  // send nothing yet
        return std::nullopt;
    });
    constexpr int kCallers = 8;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        lane.clearRecords();
        auto held = std::async(std::launch::async, [&] { return lane->JT_SelectRWUnit(h, 1); });
        ASSERT_EQ(lane.waitForRecords(1).size(), 1u);
        std::vector<std::future<int>> callers;
        for (int i = 1; i <= kCallers; ++i) {
            std::promise<pid_t> tid;
            auto called = tid.get_future();
            callers.push_back(
                std::async(std::launch::async, [&, i, tid = std::move(tid)]() mutable {
                    tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
                    return lane->JT_SetScanRWUnits(h, static_cast<unsigned char>(i));
                }));
            ASSERT_TRUE(waitsNow(called.get())) << "caller " << i << " does not wait for its turn";
        }
        // Nothing else went out while the unit request waited.
        EXPECT_EQ(lane.records().size(), 1u);
        lane.sim().sendPackets({{0x62, 0x00}}, sim::Clock::now());
        EXPECT_EQ(held.get(), 0);
        for (auto& caller : callers) EXPECT_EQ(caller.get(), 0);
        std::vector<Bytes> expected{bytes("62 01")};
        for (int i = 1; i <= kCallers; ++i) expected.push_back({0x63, static_cast<uint8_t>(i)});
        EXPECT_EQ(lane.records(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Lane, Threads, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

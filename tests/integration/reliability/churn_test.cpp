// Churn: a reader opened and closed again and again, with a card-tuning file
// and a trace file, as a lane that restarts its reader all day. Threads
// (/proc/self/task), descriptors (/proc/self/fd) and heap bytes in use must
// come back to what they were before the first open.
//
// Each cycle costs the link's handshake (the first reset request leaves with
// the first 200 ms link time-out): about 0.2 s. CI runs 30 cycles;
// TOLLRDR_CHURN_CYCLES=1000 runs the full thousand (about 3.5 minutes).
#include <cstdio>
#include <cstdlib>

#include "lane_harness.h"
#include "process_probe.h"

namespace tollrdr::itest {
namespace {

constexpr int kCiCycles = 30;
// One-time allocations (the timer list, the trace lock, the allocator's own
// bookkeeping) are made in the first cycles; memory is measured from there.
constexpr int kWarmUpCycles = 3;
// Heap growth allowed over all cycles: far less than one link's buffers.
constexpr size_t kHeapSlack = 4096;

int churnCycles() {
    const char* text = std::getenv("TOLLRDR_CHURN_CYCLES");
    const int n = text != nullptr ? std::atoi(text) : kCiCycles;
    return n > kWarmUpCycles ? n : kWarmUpCycles + 1;
}

class Churn : public VariantLaneTest {};

TEST_P(Churn, OpenAndCloseAgainAndAgainLeavesNothingBehind) {
    LaneConfig config;
    config.cardTune = "[CARDTIMING]\nREQA=100\nSELA=200\nRAT2REQ=7\n";
    config.extraIni = "[RWUnit]\nSCAN=1,2\n";
    Lane& lane = start(config);
    // The simulator lives in this process too: it must not keep what it saw.
    lane.sim().setCaptureBytes(false);
    const int cycles = churnCycles();
    const int threads = threadCount();
    const int fds = fdCount();
    size_t heapAfterWarmUp = 0;
    int failures = 0;
    const auto began = std::chrono::steady_clock::now();

    for (int i = 0; i < cycles; ++i) {
        const int h = lane.open();
        if (h != 1 || lane->JT_ResetRF(h) != 0 || lane->JT_CloseReader(h) != 0) ++failures;
        lane.clearRecords();
        // Everything of the reader is gone as soon as the close returns.
        ASSERT_EQ(threadCountSettled(threads), threads) << "after cycle " << i;
        ASSERT_EQ(fdCount(), fds) << "after cycle " << i;
        if (i == kWarmUpCycles - 1) heapAfterWarmUp = heapInUse();
    }
    const size_t heapAtEnd = heapInUse();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const long long growth =
        static_cast<long long>(heapAtEnd) - static_cast<long long>(heapAfterWarmUp);
    std::printf(
        "churn (%s): %d open/close cycles in %.1f s (%.0f ms each), %d failed; "
        "threads %d, descriptors %d, heap growth after warm-up %lld bytes\n",
        variantName(GetParam()), cycles, seconds, 1000 * seconds / cycles, failures, threadCount(),
        fdCount(), growth);
    EXPECT_EQ(failures, 0);
    EXPECT_LE(growth, static_cast<long long>(kHeapSlack)) << "memory is not given back";
}

INSTANTIATE_TEST_SUITE_P(Lane, Churn, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

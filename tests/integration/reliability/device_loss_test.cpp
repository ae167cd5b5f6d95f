// A dead and a returning device. The lane's configuration names the reader
// by a symlink the test controls (the library opens "/dev/" followed by the
// configured name, so "../tmp/<lane>/ttyLINK"); the simulator's pty plays the
// USB adapter. Unplugging closes the pty, whose other end then reports a
// hang-up on every poll; plugging back in is a fresh pty under the same name.
//
// While the device is gone the receive thread must not spin (the process
// uses almost no CPU), calls fail at once with 253 (the port is known to be
// gone), and when the device is back the link comes back by itself, on the
// same handle, within a second, however often it goes and comes back.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "lane_harness.h"
#include "process_probe.h"

namespace tollrdr::itest {
namespace {

constexpr auto kCpuWindow = std::chrono::milliseconds(1000);
// Far below one busy core over the window (a spinning thread uses it all),
// with room for the reopen attempts and the link's handshake retries on a
// slow or emulated machine under load.
constexpr double kIdleCpuMs = 200;

class DeviceLoss : public VariantLaneTest {
protected:
    Lane& startOnLink() {
        LaneConfig config;
        config.loadNow = false;
        Lane& lane = start(config);
        link_ = lane.dir() + "ttyLINK";
        plug();
        // The name relative to /dev/, through the symlink.
        const std::string device = ".." + link_;
        lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=" + device +
                                           ":115200\n[LOGGING]\nLogToFileOn=YES\n"
                                           "LogFileName=trace.log\nLogLevel=2\n");
        lane.load();
        return lane;
    }
    // Points the name at the simulator's current pty (as udev would).
    void plug() {
        const std::string next = link_ + ".new";
        ASSERT_EQ(::symlink(lane().sim().devicePath().c_str(), next.c_str()), 0);
        ASSERT_EQ(::rename(next.c_str(), link_.c_str()), 0);
    }
    void unplug() {
        lane().sim().stop();
        ::unlink(link_.c_str());
    }
    void plugBackIn() {
        lane().sim().start();
        plug();
    }
    std::string portLine(const char* what) const {
        return "Serial port /dev/.." + link_ + " " + what;
    }
    // Waits until the trace holds the message n times.
    bool waitTraceCount(const std::string& message, long n) {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        for (;;) {
            const auto lines = lane().traceMessages();
            if (std::count(lines.begin(), lines.end(), message) >= n) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);  // the trace is a file: polled
        }
    }
    // The trace so far, for a failure's message.
    std::string traceText() {
        std::string text;
        for (const std::string& m : lane().traceLines()) text += m + "\n";
        return text;
    }
    int versionCall(int h) {
        char id[40] = {};
        char api[20] = {};
        const int rc = lane()->JT_ReaderVersion(h, id, sizeof id, api, sizeof api);
        if (rc == 0) {
            EXPECT_STREQ(id, "KMT_SIMR_V1.0.0");
        }
        return rc;
    }

    std::string link_;
};

TEST_P(DeviceLoss, GoneDeviceCostsNoCpuCallsFailAndTheLinkComesBackByItself) {
    Lane& lane = startOnLink();
    const int h = lane.openReader();
    ASSERT_EQ(versionCall(h), 0);

    unplug();
    const double cpuBefore = processCpuMs();
    idleFor(kCpuWindow);
    const double cpu = processCpuMs() - cpuBefore;
    std::printf("device gone (%s): %.1f ms of CPU in %lld ms\n", variantName(GetParam()), cpu,
                static_cast<long long>(kCpuWindow.count()));
    EXPECT_LT(cpu, kIdleCpuMs) << "the receive thread spins on the hung-up line";

    EXPECT_EQ(lane->JT_ResetRF(h), -2000);
    EXPECT_EQ(lane->JT_GetLastError(h), 253);

    const auto plugged = std::chrono::steady_clock::now();
    plugBackIn();
    ASSERT_TRUE(lane.sim().waitLinkUp(3s)) << "the library did not reopen the device";
    std::printf(
        "device back (%s): link up after %.1f ms\n", variantName(GetParam()),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - plugged)
            .count());
    EXPECT_EQ(versionCall(h), 0) << "the same handle works again\n" << traceText();
    EXPECT_EQ(lane->JT_ResetRF(h), 0);
    EXPECT_TRUE(lane.waitForTrace("Handle 1 : JT_ResetRF"));
}

// A port known to be gone (the trace says it hung up): every call ends at
// once with 253 instead of waiting out its time-out, until the port is back.
TEST_P(DeviceLoss, CallsEndAtOnceWhileThePortIsGone) {
    Lane& lane = startOnLink();
    const int h = lane.openReader();
    unplug();
    ASSERT_TRUE(waitTraceCount(portLine("hung up"), 1)) << traceText();
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lane->JT_ResetRF(h), -2000);
        EXPECT_EQ(lane->JT_GetLastError(h), 253);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "call " << i;
    }
    EXPECT_TRUE(lane.waitForTrace("Bad Comms Status: 2 in PXDTransmit"));
    plugBackIn();
    ASSERT_TRUE(lane.sim().waitLinkUp(3s));
    EXPECT_EQ(lane->JT_ResetRF(h), 0);
}

// The port taken away and brought back ten times while the lane retries the
// same call every 200 ms, as lane software does (so requests go out while
// the device comes back): each time the call works within a second of the
// device's return.
TEST_P(DeviceLoss, EveryReplugRecoversWithinASecond) {
    Lane& lane = startOnLink();
    const int h = lane.openReader();
    constexpr int kCycles = 10;
    constexpr auto kRetryPause = 200ms;  // the lane's own pace, not a wait for an event
    long long slowest = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        unplug();
        ASSERT_TRUE(waitTraceCount(portLine("hung up"), cycle)) << "cycle " << cycle;
        EXPECT_EQ(lane->JT_ResetRF(h), -2000) << "cycle " << cycle;
        plugBackIn();
        const auto back = std::chrono::steady_clock::now();
        int rc = lane->JT_ResetRF(h);
        while (rc != 0 && std::chrono::steady_clock::now() - back < 5s) {
            std::this_thread::sleep_for(kRetryPause);
            rc = lane->JT_ResetRF(h);
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - back)
                            .count();
        slowest = std::max<long long>(slowest, ms);
        EXPECT_EQ(rc, 0) << "cycle " << cycle << "\n" << traceText();
        EXPECT_LT(ms, 1000) << "cycle " << cycle;
    }
    std::printf("replugged %d times (%s): the slowest recovery took %lld ms\n", kCycles,
                variantName(GetParam()), slowest);
}

// Unplugged and plugged in again at once, before the link noticed anything:
// the reader behind the name may be another one, so the handshake starts
// again, and the next call works.
TEST_P(DeviceLoss, QuickReplugRestartsTheLinkAtOnce) {
    Lane& lane = startOnLink();
    const int h = lane.openReader();
    ASSERT_EQ(versionCall(h), 0);

    unplug();
    plugBackIn();
    ASSERT_TRUE(lane.sim().waitLinkUp(1s));
    EXPECT_EQ(versionCall(h), 0);
}

// The device that came back belongs to the same handle again: a second
// open of the port is refused as occupied, and the first session works.
TEST_P(DeviceLoss, AReopenedDeviceIsHeldExclusivelyAgain) {
    Lane& lane = startOnLink();
    const int h = lane.openReader();
    unplug();
    plugBackIn();
    ASSERT_TRUE(lane.sim().waitLinkUp(3s));
    EXPECT_EQ(lane.open(), -1001) << traceText();
    EXPECT_EQ(versionCall(h), 0);
    EXPECT_TRUE(lane.waitForTrace("Serial port /dev/.." + link_ + " reopened"));
}

// The device gone for good: closing the handle still ends every thread and
// gives back the descriptors, and closes nothing twice.
TEST_P(DeviceLoss, ClosingAHandleWhoseDeviceIsGoneLeavesNothingBehind) {
    Lane& lane = startOnLink();
    const int threads = threadCount();
    const int h = lane.openReader();
    unplug();
    EXPECT_EQ(lane->JT_CloseReader(h), -2000);  // the close request finds no reader
    // The simulator's thread went with the unplugging.
    EXPECT_EQ(threadCountSettled(threads - 1), threads - 1);
    // Neither the port nor its wake-up event nor the trace file is left (the
    // stopped simulator holds no descriptor either).
    for (const std::string& target : fdTargets()) {
        EXPECT_EQ(target.find("/dev/pts/"), std::string::npos) << target;
        EXPECT_EQ(target.find("eventfd"), std::string::npos) << target;
        EXPECT_EQ(target.find(lane.dir()), std::string::npos) << target;
    }
}

INSTANTIATE_TEST_SUITE_P(Lane, DeviceLoss, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

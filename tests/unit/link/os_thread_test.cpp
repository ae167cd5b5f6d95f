// The platform layer's thread: a join ends at its deadline, and a thread
// given up (abandoned) runs on to its end on its own while the Thread can
// start another.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/os.h"
#include "stuck_thread.h"

namespace linktest {
namespace {

using tollrdr::testsupport::Stuck;
using tollrdr::testsupport::waitToBeReleased;

void returnAtOnce(void*) {}

TEST(OsThread, AJoinEndsAtItsDeadlineAndAnAbandonedThreadRunsOn) {
    auto* stuck = new Stuck;  // the abandoned thread uses it until it ends
    os::Thread t;
    ASSERT_TRUE(t.start(waitToBeReleased, stuck));
    const int64_t start = os::monotonicMs();
    EXPECT_FALSE(t.join(start + 100));
    const int64_t waited = os::monotonicMs() - start;
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 2000);
    EXPECT_TRUE(t.joinable());

    const int before = os::Thread::abandonedThreads();
    t.abandon();
    EXPECT_EQ(os::Thread::abandonedThreads(), before + 1);
    EXPECT_FALSE(t.joinable());
    stuck->release.post();
    stuck->endedSignal.waitUntil(os::monotonicMs() + 2000);
    ASSERT_TRUE(stuck->ended.load());
    delete stuck;

    ASSERT_TRUE(t.start(returnAtOnce, nullptr));
    EXPECT_TRUE(t.join(os::monotonicMs() + 5000));
    EXPECT_FALSE(t.joinable());
}

// stop() is how every owner ends its thread: one that ended is joined, one
// that did not end by the deadline is abandoned (counted, the library
// pinned) rather than left unjoined under an object about to be freed.
TEST(OsThread, StopJoinsAThreadThatEndsAndAbandonsOneThatDoesNot) {
    auto* stuck = new Stuck;  // the abandoned thread uses it until it ends
    os::Thread t;
    ASSERT_TRUE(t.start(waitToBeReleased, stuck));
    const int before = os::Thread::abandonedThreads();
    EXPECT_FALSE(t.stop(os::monotonicMs()));
    EXPECT_EQ(os::Thread::abandonedThreads(), before + 1);
    EXPECT_FALSE(t.joinable());
    stuck->release.post();
    const int64_t deadline = os::monotonicMs() + 2000;
    while (!stuck->ended && os::monotonicMs() < deadline) os::sleepMs(1);
    ASSERT_TRUE(stuck->ended.load());
    delete stuck;

    ASSERT_TRUE(t.start(returnAtOnce, nullptr));
    EXPECT_TRUE(t.stop(os::monotonicMs() + 5000));
    EXPECT_EQ(os::Thread::abandonedThreads(), before + 1);
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(t.stop(os::monotonicMs()));  // nothing running: nothing to do
}

}  // namespace
}  // namespace linktest

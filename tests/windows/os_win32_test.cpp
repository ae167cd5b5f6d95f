// The Win32 platform layer under wine: locks, conditions with deadlines,
// semaphores, threads with priorities, clocks and the module directory.
#include <windows.h>

#include <atomic>

#include "harness.h"
#include "platform/os.h"
#include "platform/os_win32_internal.h"
#include "stuck_thread.h"

namespace {

// Both threads work on one Counter. The plain fields are touched only with the mutex held, and the
// test reads them after the joins.
struct Counter {
    os::Mutex mutex;
    long value = 0;
    long inside = 0;
    bool overlap = false;
};

void addMany(void* p) {
    auto* c = static_cast<Counter*>(p);
    for (int i = 0; i < 5000; ++i) {
        os::Lock lock(c->mutex);
        // Two threads inside at once would make one of them count 2 here. overlap is never reset,
        // so a single breach in the 10000 passes is still seen at the end.
        if (++c->inside != 1) c->overlap = true;
        ++c->value;
        --c->inside;
    }
}

TEST_CASE(mutex_keeps_threads_apart) {
    Counter c;
    os::Thread a, b;
    REQUIRE(a.start(addMany, &c));
    REQUIRE(b.start(addMany, &c));
    a.join(os::monotonicMs() + 5000);
    b.join(os::monotonicMs() + 5000);
    // Two threads times 5000 rounds; an increment lost to a race would leave less.
    CHECK_EQ(c.value, 10000L);
    CHECK(!c.overlap);
}

// A Mutex may be released by another thread than the one that took it, as
// the protocol's semaphores always allowed.
void unlockFromHere(void* p) { static_cast<os::Mutex*>(p)->unlock(); }

TEST_CASE(mutex_released_by_another_thread) {
    os::Mutex m;
    m.lock();
    os::Thread t;
    REQUIRE(t.start(unlockFromHere, &m));
    t.join(os::monotonicMs() + 5000);
    m.lock();  // would hang if the release had not counted
    m.unlock();
}

TEST_CASE(condvar_times_out_at_its_deadline) {
    os::Mutex m;
    os::CondVar cv;
    os::Lock lock(m);
    const int64_t start = os::monotonicMs();
    const bool woken = cv.waitUntil(m, start + 120);
    const int64_t waited = os::monotonicMs() - start;
    CHECK(!woken);
    // The wait may come out up to 5 ms short of the 120 asked for; the upper bound only has to
    // catch a wait that misses its deadline by far.
    CHECK(waited >= 115);
    CHECK(waited < 1000);
}

TEST_CASE(condvar_deadline_in_the_past_returns_at_once) {
    os::Mutex m;
    os::CondVar cv;
    os::Lock lock(m);
    const int64_t start = os::monotonicMs();
    CHECK(!cv.waitUntil(m, start - 10));
    CHECK(os::monotonicMs() - start < 100);
}

// Both flags are guarded by m and each side signals its change through the one cv, so a waiter has
// to recheck its own flag after waking.
struct Handshake {
    os::Mutex m;
    os::CondVar cv;
    bool ready = false;
    bool waiting = false;
};

void setReady(void* p) {
    auto* h = static_cast<Handshake*>(p);
    os::Lock lock(h->m);
    while (!h->waiting) h->cv.wait(h->m);
    h->ready = true;
    h->cv.notifyAll();
}

TEST_CASE(condvar_notify_wakes_the_waiter) {
    Handshake h;
    os::Thread t;
    {
        // Held from before the thread starts until waitUntil gives the mutex up, so setReady
        // cannot set ready and notify before this side is waiting.
        os::Lock lock(h.m);
        REQUIRE(t.start(setReady, &h));
        h.waiting = true;
        h.cv.notifyAll();
        const int64_t deadline = os::monotonicMs() + 5000;
        // A wake-up alone proves nothing: the loop goes on until ready is set or waitUntil reports
        // the deadline with false.
        while (!h.ready && h.cv.waitUntil(h.m, deadline)) {
        }
        CHECK(h.ready);
        CHECK(os::monotonicMs() < deadline);
    }
    // The lock's scope has ended by now, and h must outlive the thread, which still unlocks h.m on
    // its way out.
    t.join(os::monotonicMs() + 5000);
}

TEST_CASE(condvar_notify_without_waiter_is_not_kept) {
    os::Mutex m;
    os::CondVar cv;
    os::Lock lock(m);
    cv.notifyAll();
    // A notification that was stored, as a semaphore stores a post, would make this wait return
    // true.
    CHECK(!cv.waitUntil(m, os::monotonicMs() + 30));
}

TEST_CASE(semaphore_counts_posts) {
    // The initial 1 and two posts make 3, so three waits succeed and the fourth runs into its 20
    // ms deadline.
    os::Semaphore s(1);
    s.post();
    s.post();
    const int64_t deadline = os::monotonicMs() + 1000;
    CHECK(s.waitUntil(deadline));
    CHECK(s.waitUntil(deadline));
    CHECK(s.waitUntil(deadline));
    CHECK(!s.waitUntil(os::monotonicMs() + 20));
}

struct PriorityProbe {
    // -100 is none of the expected priorities, so a thread function that never ran cannot pass for
    // one that did.
    std::atomic<int> seen{-100};
};

void notePriority(void* p) {
    static_cast<PriorityProbe*>(p)->seen = GetThreadPriority(GetCurrentThread());
}

TEST_CASE(threads_run_at_their_priority) {
    struct Row {
        os::Thread::Priority priority;
        int expected;
    };
    const Row rows[] = {
        {os::Thread::Priority::Normal, THREAD_PRIORITY_NORMAL},
        {os::Thread::Priority::Highest, THREAD_PRIORITY_HIGHEST},
        {os::Thread::Priority::TimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
    };
    for (const Row& row : rows) {
        PriorityProbe probe;
        os::Thread t;
        REQUIRE(t.start(notePriority, &probe, row.priority));
        t.join(os::monotonicMs() + 5000);
        CHECK_EQ(probe.seen.load(), row.expected);
    }
}

struct SelfJoin {
    os::Thread thread;
    std::atomic<bool> current{false};
    // Tells the test that the function is through, since the thread's own join has detached it and
    // no other join can.
    os::Semaphore done;
};

void joinMyself(void* p) {
    auto* s = static_cast<SelfJoin*>(p);
    // Has to be asked before the join below, which detaches the thread from this object.
    s->current = s->thread.isCurrent();
    s->thread.join(os::monotonicMs() + 5000);  // detaches instead of waiting for itself
    s->done.post();
}

TEST_CASE(thread_joining_itself_detaches) {
    SelfJoin s;
    REQUIRE(s.thread.start(joinMyself, &s));
    CHECK(s.done.waitUntil(os::monotonicMs() + 2000));
    CHECK(s.current.load());
    CHECK(!s.thread.isCurrent());
}

TEST_CASE(thread_restarts_after_join) {
    PriorityProbe probe;
    os::Thread t;
    REQUIRE(t.start(notePriority, &probe));
    // The first thread may have ended already, but until it is joined the object refuses another
    // start.
    CHECK(!t.start(notePriority, &probe));  // still joinable
    t.join(os::monotonicMs() + 5000);
    CHECK(!t.joinable());
    REQUIRE(t.start(notePriority, &probe));
    t.join(os::monotonicMs() + 5000);
}

// With the loader lock taken by the unload path a join returns once the
// thread's function has returned.
TEST_CASE(join_under_loader_lock_waits_for_the_function) {
    PriorityProbe probe;
    os::Thread t;
    os::win32::setLoaderLockHeld(true);
    REQUIRE(t.start(notePriority, &probe));
    t.join(os::monotonicMs() + 5000);
    // Put back before the check, so that the cases after this one join in the ordinary way.
    os::win32::setLoaderLockHeld(false);
    // Still -100 if the join had returned before the thread's function stored its priority.
    CHECK_EQ(probe.seen.load(), THREAD_PRIORITY_NORMAL);
}

using tollrdr::testsupport::Stuck;
using tollrdr::testsupport::waitToBeReleased;

// A thread that does not end is waited for until the deadline only, also
// under the loader lock; given up, it runs on to its end on its own, and
// the Thread may start another.
TEST_CASE(join_ends_at_its_deadline_and_an_abandoned_thread_runs_on) {
    for (bool loaderLock : {false, true}) {
        Stuck* stuck = new Stuck;  // the abandoned thread uses it until it ends
        os::Thread t;
        REQUIRE(t.start(waitToBeReleased, stuck));
        os::win32::setLoaderLockHeld(loaderLock);
        const int64_t start = os::monotonicMs();
        CHECK(!t.join(start + 150));
        const int64_t waited = os::monotonicMs() - start;
        os::win32::setLoaderLockHeld(false);
        CHECK(waited >= 140);
        CHECK(waited < 2000);
        CHECK(t.joinable());
        // The count belongs to the process, not to t, and the loop abandons a thread in each pass,
        // so only the difference is checked.
        const int before = os::Thread::abandonedThreads();
        t.abandon();
        CHECK_EQ(os::Thread::abandonedThreads(), before + 1);
        CHECK(!t.joinable());
        // Released only after abandon(), so the thread is certain to be still running when it is
        // given up. stuck may be deleted only once ended has been seen.
        stuck->release.post();
        stuck->endedSignal.waitUntil(os::monotonicMs() + 2000);
        REQUIRE(stuck->ended.load());
        delete stuck;
        PriorityProbe probe;
        REQUIRE(t.start(notePriority, &probe));
        CHECK(t.join(os::monotonicMs() + 5000));
    }
}

TEST_CASE(sleep_and_monotonic_clock_agree) {
    const int64_t start = os::monotonicMs();
    os::sleepMs(60);
    const int64_t slept = os::monotonicMs() - start;
    CHECK(slept >= 55);
    CHECK(slept < 1000);
}

TEST_CASE(local_time_is_the_system_local_time) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    const os::LocalTime t = os::localTime();
    CHECK_EQ(t.year, static_cast<int>(st.wYear));
    CHECK_EQ(t.month, static_cast<int>(st.wMonth));
    CHECK_EQ(t.day, static_cast<int>(st.wDay));
    // The clock is read twice, one reading after the other, so the milliseconds can differ and
    // only their range is checked.
    CHECK(t.millisecond >= 0 && t.millisecond < 1000);
}

TEST_CASE(library_directory_is_the_module_directory) {
    char path[MAX_PATH];
    // A null module means the running executable, whose directory the library is expected to
    // report here.
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    REQUIRE(n > 0);
    std::string exe(path, n);
    // The + 1 keeps the trailing backslash: "C:\t\a.exe" has its last one at index 4, so 5
    // characters remain, "C:\t\". Without any backslash, npos + 1 wraps to 0 and dir is empty,
    // which the last check catches.
    std::string dir = exe.substr(0, exe.find_last_of('\\') + 1);
    CHECK_EQ(os::libraryDirectory(), dir);
    CHECK(!dir.empty() && dir.back() == '\\');
}

}  // namespace

int main(int argc, char** argv) { return wintest::runAll(argc, argv); }

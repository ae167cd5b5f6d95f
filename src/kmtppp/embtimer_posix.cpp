// The tick thread on POSIX systems: a loop that waits 50 ms and then runs
// one tick (CommsTimerProc) for every registered engine. The period is 50 ms
// plus the tick's own time; late ticks are not caught up. The wait is on a
// semaphore with a deadline, so KillThread ends it at once instead of
// sitting out the rest of the period.
#include "../platform/os.h"
#include "embtimer.h"
#include "timer.h"

struct EmbTimer::Impl {
    std::atomic<bool>* run = nullptr;
    os::Semaphore wake{0};
    os::Thread thread;
};

namespace {

void TickLoop(void* arg) {
    auto* impl = static_cast<EmbTimer::Impl*>(arg);
    while (impl->run->load()) {
        if (impl->wake.waitUntil(os::monotonicMs() + TIMER_TICK)) continue;  // woken to stop
        if (!impl->run->load()) break;
        try {
            CommsTimerProc();
        } catch (...) {
            // A failed tick must not end the timers of every link.
        }
    }
}

}  // namespace

EmbTimer::EmbTimer(bool /*CreateSuspended*/) : worker(new Impl) {
    worker->run = &mRun;
    worker->thread.start(TickLoop, worker.get(), os::Thread::Priority::Normal);
}

EmbTimer::~EmbTimer() { KillThread(true); }

void EmbTimer::Resume() {}

bool EmbTimer::KillThread(bool /*flags*/) {
    mRun = false;
    worker->wake.post();
    return worker->thread.stop(os::monotonicMs() + os::Thread::kStopWaitMs);
}

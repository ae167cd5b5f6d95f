// A thread function that stays stuck until the test releases it, for the
// tests of the platform thread's join deadline and its abandoned threads
// (the Linux and the Windows suite alike).
//
// Threads: the stuck thread waits on `release`; the test posts it and waits
// on `endedSignal`, with a deadline, to see the thread end.
#pragma once

#include <atomic>

#include "platform/os.h"

namespace tollrdr::testsupport {

struct Stuck {
    os::Semaphore release;
    std::atomic<bool> ended{false};
    os::Semaphore endedSignal;  // posted once `ended` is set
};

// The thread function: its argument is a Stuck, which must outlive it.
inline void waitToBeReleased(void* p) {
    auto* s = static_cast<Stuck*>(p);
    s->release.wait();
    s->ended = true;
    s->endedSignal.post();
}

}  // namespace tollrdr::testsupport

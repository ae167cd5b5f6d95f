// The CPU time of the test process, and a measurement window to take it
// over, for tests that check that an idle library costs no CPU.
//
// Threads: any.
#pragma once

#include <poll.h>
#include <time.h>

#include <chrono>

namespace tollrdr::testsupport {

// CPU time of the whole process, all threads, in milliseconds.
inline double processCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Lets the time pass on the monotonic clock without any event to wait for
// (measurement windows only: what happens meanwhile is what is measured).
inline void idleFor(std::chrono::milliseconds window) {
    const auto end = std::chrono::steady_clock::now() + window;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        ::poll(nullptr, 0, static_cast<int>(left.count()) + 1);
    }
}

}  // namespace tollrdr::testsupport

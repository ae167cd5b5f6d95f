// The number of threads of the test process, for tests that check that
// threads end when they should.
//
// Natively the count is read as it is. Under qemu-user (a cross build whose
// tests run emulated) a thread that the program has joined is a host thread
// that leaves /proc/self/task a moment after the join returned, so there the
// count is taken once it has stopped changing for 100 ms (at most 2 s).
//
// Threads: any.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace tollrdr::testsupport {

inline int taskEntries() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
    return n;
}

inline int settledThreadCount() {
#ifdef TOLLRDR_TEST_EMULATED
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int count = taskEntries();
    auto unchangedSince = Clock::now();
    while (Clock::now() < deadline &&
           Clock::now() - unchangedSince < std::chrono::milliseconds(100)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int now = taskEntries();
        if (now != count) {
            count = now;
            unchangedSince = Clock::now();
        }
    }
    return count;
#else
    return taskEntries();
#endif
}

}  // namespace tollrdr::testsupport

// What a test can observe of its own process: threads, open descriptors,
// heap bytes in use and CPU time, and a wait on a condition with a deadline.
//
// Threads: any.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "process_cpu.h"

namespace tollrdr::itest {

// Entries of /proc/self/task and /proc/self/fd.
int threadCount();
// The thread count once it is `expected`, or after 2 s: a thread whose join
// has returned still shows in /proc/self/task until the kernel has reaped
// it, a moment later, so a count taken right after a close can be one high.
int threadCountSettled(int expected);
int fdCount();
// What each open descriptor refers to ("/dev/pts/3", "anon_inode:[eventfd]").
std::vector<std::string> fdTargets();
// Bytes the allocator has handed out and not had back (the sanitizer's
// allocator in sanitizer builds).
size_t heapInUse();
// CPU time of the whole process, all threads, in milliseconds.
using testsupport::processCpuMs;

// Checks `done` every millisecond until it holds or the timeout passes;
// returns whether it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Lets the time pass on the monotonic clock without any event to wait for
// (measurement windows only: what happens meanwhile is what is measured).
using testsupport::idleFor;

}  // namespace tollrdr::itest

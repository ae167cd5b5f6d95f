// The process probes (see process_probe.h).
#include "process_probe.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "thread_count.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports a sanitizer through __has_feature and GCC through the __SANITIZE_ macros tested
// further down. The __has_feature calls sit in an inner #if because a preprocessor that lacks the
// operator could not parse them on the same line as the defined() test.
#define TOLLRDR_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLLRDR_SANITIZER_ALLOCATOR 1
#endif
#ifdef TOLLRDR_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif

namespace tollrdr::itest {
namespace {

// Returns -1 when the directory cannot be opened. Names starting with a dot are skipped, which
// removes "." and ".." from the count.
int entries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace

int threadCount() { return testsupport::settledThreadCount(); }

int threadCountSettled(int expected) {
    // The raw count suffices to see `expected` arrive; the count returned is
    // the settled one, which an emulated run needs.
    waitUntil([&] { return testsupport::taskEntries() == expected; },
              std::chrono::milliseconds(2000));
    return threadCount();
}

// The directory stream itself holds one descriptor while it is read.
int fdCount() { return entries("/proc/self/fd") - 1; }

std::vector<std::string> fdTargets() {
    std::vector<std::string> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return out;
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        // The stream's own descriptor is left out because it is closed before the list is
        // returned.
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminating zero, so the string is built from the returned length; a
        // target longer than 511 bytes is cut.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) out.emplace_back(target, static_cast<size_t>(n));
    }
    ::closedir(d);
    return out;
}

size_t heapInUse() {
#ifdef TOLLRDR_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The condition is tested once more at the deadline, so one that came true during the last
        // sleep still counts as met.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tollrdr::itest

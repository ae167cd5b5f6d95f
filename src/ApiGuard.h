// The catch-all of the exported functions. Every exported function is a thin
// call of Guarded() around its internal code, so no exception ever crosses
// into the caller's code; an internal failure becomes the function's own
// failure code. It is the last of several: the registry's operations, the
// link client, the frame writer and the engine's upcalls catch on their own,
// where a failure has a code of its own (an exchange that cannot complete is
// 252) or must not end a thread; Guarded() stops whatever they let through.
//
// It also counts the calls inside the library, so that the unload hook can
// tell whether anything still runs in it: a call that begins once the
// library is being unloaded returns its failure code at once.
#pragma once

#include <atomic>
#include <utility>

namespace apiguard {
inline std::atomic<int> gCallsInside{0};
inline std::atomic<bool> gUnloading{false};
}  // namespace apiguard

template <class Body>
int Guarded(int failureCode, Body&& body) noexcept {
    // Counted before the flag is read: the unload hook sets the flag before
    // it reads the count, so either it sees this call or this call sees it.
    apiguard::gCallsInside.fetch_add(1);
    struct Leave {
        ~Leave() { apiguard::gCallsInside.fetch_sub(1); }
    } leave;
    if (apiguard::gUnloading.load()) return failureCode;
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failureCode;
    }
}

// Exported functions: C linkage, visible, and the stdcall convention on
// Windows builds (callers there bind by plain name).
#include "tollrdr.h"
#define TOLLRDR_EXPORT_FN extern "C" TOLLRDR_API int TOLLRDR_CALL

// The one catch-all at the library's boundary. Every exported function is a
// thin call of Guarded() around its internal code, so no exception ever
// crosses into the caller's code; an internal failure becomes the function's
// own failure code.
#pragma once

#include <utility>

template <class Body>
int Guarded(int failureCode, Body&& body) noexcept {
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

// Windows-only additions to the platform layer, for the Windows units of the
// library (the DLL entry point, the Windows registry loading, the serial port
// and the tick thread). Nothing outside *_win32.cpp and dllmain.cpp includes
// this header.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace os::win32 {

// The one way the Windows units wait for kernel objects: until one of the
// handles is signalled or the monotonic deadline (os::monotonicMs() based)
// has passed. WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_FAILED. Only a
// lock and an idle thread's wait for work or its wake-up pass kNoDeadline.
constexpr int64_t kNoDeadline = INT64_MAX;
DWORD waitUntil(const HANDLE* handles, DWORD count, int64_t deadlineMs);
inline DWORD waitUntil(HANDLE handle, int64_t deadlineMs) {
    return waitUntil(&handle, 1, deadlineMs);
}

// The system's text for an error code, without its line end ("Access is
// denied."); the number when the system has no text for it.
std::string systemMessage(DWORD error);

// The DLL's own module handle, noted by the entry point at process attach;
// null before that (and in programs that link the library statically).
void setLibraryModule(HMODULE module);
HMODULE libraryModule();

// Set by the entry point while it tears the library down under the loader
// lock: a thread cannot terminate then, so joins wait only until the thread's
// function has returned.
void setLoaderLockHeld(bool held);
bool loaderLockHeld();

}  // namespace os::win32

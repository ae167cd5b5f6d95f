// Windows-only additions to the platform layer, for the Windows units of the
// library (the DLL entry point, the Windows registry loading, the serial port
// and the tick thread). Nothing outside *_win32.cpp and dllmain.cpp includes
// this header.
#pragma once

#include <windows.h>

namespace os::win32 {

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

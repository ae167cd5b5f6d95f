// Windows builds: the DLL entry point, the library's load and unload hooks.
//
// Process attach (the first one; a counter guards against repeats): notes
// the module, starts the trace-log service, has the registry read
// "TOLVCOMM.INI" and "CardTune.ini" from the DLL's own directory, and sets
// up the card routing (the outside crypto module of the CPC build).
//
// Process detach through FreeLibrary: what the Linux unload hook does
// (LibraryHooks.cpp): every reader still open is closed, the registry and
// the trace-log service go, and the process-wide objects are freed. This
// runs under the loader lock, where no thread can terminate, so the
// platform layer is told to wait only until each thread's function has
// returned, and every such wait has a deadline: a thread that does not stop
// in time is left running and the DLL pinned (GetModuleHandleEx with
// GET_MODULE_HANDLE_EX_FLAG_PIN), so no code is unmapped under it, and the
// trace says so. At process exit the system has already ended every other
// thread, possibly inside a lock: nothing is torn down then (the system
// closes the ports and files; every trace line was flushed when written).
//
// No exception leaves the entry point.
#include <windows.h>

#include <atomic>
#include <string>

#include "CardRouting.h"
#include "LibraryHooks.h"
#include "platform/os_win32_internal.h"

namespace {

constexpr DWORD kModuleNameSize = 261;

std::atomic<int> gAttachCount{0};

// The directory of the DLL's own file, ending in a backslash.
std::string lOwnDirectory(HMODULE module) {
    char name[kModuleNameSize] = {};
    const DWORD n = GetModuleFileNameA(module, name, kModuleNameSize);
    if (n == 0 || n >= kModuleNameSize) return std::string();
    std::string dir(name, n);
    const size_t cut = dir.find_last_of('\\');
    return cut == std::string::npos ? std::string() : dir.substr(0, cut + 1);
}

void lAttach(HMODULE module) {
    os::win32::setLibraryModule(module);
    LibraryLoad(lOwnDirectory(module).c_str(), module);
    CardRoutingStartUp(module);
}

void lDetach(bool processExit) {
    if (processExit) return;
    os::win32::setLoaderLockHeld(true);
    LibraryUnload();
    os::win32::setLoaderLockHeld(false);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved) {
    try {
        if (fdwReason == DLL_PROCESS_ATTACH) {
            if (gAttachCount.fetch_add(1) == 0) lAttach(hinstDLL);
        } else if (fdwReason == DLL_PROCESS_DETACH) {
            if (gAttachCount.fetch_sub(1) == 1) lDetach(lpvReserved != nullptr);
        }
    } catch (...) {
        // Loading must not fail; opening readers uses whatever was set up.
    }
    return TRUE;
}

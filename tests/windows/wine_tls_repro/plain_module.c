/* The same DLL without the start-up code (linked with -nostartfiles and
 * this entry point): no TLS directory, so the loader skips the TLS step. */
#include <windows.h>

BOOL WINAPI PlainModuleEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reason;
    (void)reserved;
    return TRUE;
}

__declspec(dllexport) int plain_module_answer(void) { return 42; }

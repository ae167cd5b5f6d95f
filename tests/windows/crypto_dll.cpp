// A stand-in for the outside crypto module "CryptoDLL.dll", for the tests
// of the CPC DLL's routing. It builds on the library's own steps
// (JT_DOpenCard / JT_DCloseCard, found through the module handle the library
// passes) and changes their results in ways a test can see: the card type
// becomes 7, the serial bytes come reversed, a card close answers -1003.
// Every call is noted, one line each, in "crypto_calls.txt" in the working
// directory. Built three times: complete; without JTFCloseReader
// (CRYPTO_WITHOUT_CLOSE_READER); and the way a module comes out of the
// compiler without a .def file, every entry exported only under its stdcall
// decoration (JTPassConsumerHandle@4).
//
// A test can hold the library's binding open: when the events
// "tollrdr_crypto_bind_entered" and "tollrdr_crypto_bind_gate" exist,
// JTPassConsumerHandle sets the first and waits for the second (at most
// 10 s) before it returns.
//
// Built without the compiler's DLL start-up code (CMakeLists.txt), with
// CryptoModuleEntry as the entry point, so the module has no TLS directory.
// The library loads it after a link's threads have run, and wine's loader
// (8.0) faults or spins when it then gives a new module a TLS slot: its
// serial wait threads end without leaving the loader's thread list. With no
// TLS directory the loader skips that step. Nothing here needs the start-up
// code: no static constructors, and msvcrt sets itself up.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cryptodll.h"

namespace {

HMODULE gLibrary = nullptr;
// Notes come from several threads when readers work at once.
CRITICAL_SECTION gNoteLock;

// msvcrt's own _snprintf: the standard names would bring mingw's printf,
// which needs the start-up code this module goes without.
void note(const char* text, int a = 0, int b = 0, const char* s = "") {
    char line[MAX_PATH + 64] = {};
    _snprintf(line, sizeof line - 3, text, a, b, s);
    std::strcat(line, "\r\n");
    EnterCriticalSection(&gNoteLock);
    if (FILE* f = std::fopen("crypto_calls.txt", "ab")) {
        std::fputs(line, f);
        std::fclose(f);
    }
    LeaveCriticalSection(&gNoteLock);
}

void holdWhileGated() {
    HANDLE entered = OpenEventA(EVENT_MODIFY_STATE, FALSE, "tollrdr_crypto_bind_entered");
    HANDLE gate = OpenEventA(SYNCHRONIZE, FALSE, "tollrdr_crypto_bind_gate");
    if (entered && gate) {
        SetEvent(entered);
        WaitForSingleObject(gate, 10000);
    }
    if (entered) CloseHandle(entered);
    if (gate) CloseHandle(gate);
}

template <class F>
F own(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(gLibrary, name)));
}

}  // namespace

extern "C" {

BOOL WINAPI CryptoModuleEntry(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&gNoteLock);
    return TRUE;
}

__declspec(dllexport) int __stdcall JTPassConsumerHandle(void* hLibrary) {
    gLibrary = static_cast<HMODULE>(hLibrary);
    char name[MAX_PATH] = {};
    GetModuleFileNameA(gLibrary, name, MAX_PATH);
    const char* base = std::strrchr(name, '\\');
    note("pass%.0d%.0d %s", 0, 0, base ? base + 1 : name);
    holdWhileGated();
    return 0;
}

__declspec(dllexport) int __stdcall JTFOpenCard(int nHandle, unsigned char* pSerial,
                                                int* piSerialLen) {
    auto step = own<CryptoOpenCardFn>(CRYPTODLL_OWN_OPEN_CARD);
    const int type = step ? step(nHandle, pSerial, piSerialLen) : -2000;
    note("open_card %d %d", nHandle, type);
    if (type < 0) return type;
    std::reverse(pSerial, pSerial + *piSerialLen);
    return 7;
}

__declspec(dllexport) int __stdcall JTFCloseCard(int nHandle) {
    auto step = own<CryptoCloseCardFn>(CRYPTODLL_OWN_CLOSE_CARD);
    const int rc = step ? step(nHandle) : -1;
    note("close_card %d %d", nHandle, rc);
    return -1003;
}

__declspec(dllexport) int __stdcall JTFReadFile(int, int, int, int, int, unsigned char*) {
    return 0;
}
__declspec(dllexport) int __stdcall JTFWriteFile(int, int, int, int, int, const unsigned char*) {
    return 0;
}

__declspec(dllexport) int __stdcall JTFOpenReader(int nHandle, const char* sParas1) {
    note("open_reader %d%.0d %s", nHandle, 0, sParas1 ? sParas1 : "");
    return 0;
}

#ifndef CRYPTO_WITHOUT_CLOSE_READER
__declspec(dllexport) int __stdcall JTFCloseReader(int nHandle) {
    note("close_reader %d", nHandle);
    return 0;
}
#endif

}  // extern "C"

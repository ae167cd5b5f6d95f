// A stand-in for the outside crypto module "CryptoDLL.dll", for the tests
// of the CPC DLL's routing. It builds on the library's own steps
// (JT_DOpenCard / JT_DCloseCard, found through the module handle the library
// passes) and changes their results in ways a test can see: the card type
// becomes 7, the serial bytes come reversed, a card close answers -1003.
// Every call is noted, one line each, in "crypto_calls.txt" in the working
// directory. Built twice: complete, and without JTFCloseReader
// (CRYPTO_WITHOUT_CLOSE_READER).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

HMODULE gLibrary = nullptr;

void note(const char* text, int a = 0, int b = 0, const char* s = "") {
    FILE* f = std::fopen("crypto_calls.txt", "ab");
    if (!f) return;
    std::fprintf(f, text, a, b, s);
    std::fputs("\r\n", f);
    std::fclose(f);
}

template <class F>
F own(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(gLibrary, name)));
}

}  // namespace

extern "C" {

__declspec(dllexport) int __stdcall JTPassConsumerHandle(HMODULE hLibrary) {
    gLibrary = hLibrary;
    char name[MAX_PATH] = {};
    GetModuleFileNameA(hLibrary, name, MAX_PATH);
    const char* base = std::strrchr(name, '\\');
    note("pass%.0d%.0d %s", 0, 0, base ? base + 1 : name);
    return 0;
}

__declspec(dllexport) int __stdcall JTFOpenCard(int nHandle, unsigned char* pSerial,
                                                int* piSerialLen) {
    auto step = own<int(__stdcall*)(int, unsigned char*, int*)>("JT_DOpenCard");
    const int type = step ? step(nHandle, pSerial, piSerialLen) : -2000;
    note("open_card %d %d", nHandle, type);
    if (type < 0) return type;
    std::reverse(pSerial, pSerial + *piSerialLen);
    return 7;
}

__declspec(dllexport) int __stdcall JTFCloseCard(int nHandle) {
    auto step = own<int(__stdcall*)(int)>("JT_DCloseCard");
    const int rc = step ? step(nHandle) : -1;
    note("close_card %d %d", nHandle, rc);
    return -1003;
}

__declspec(dllexport) int __stdcall JTFReadFile(int) { return 0; }
__declspec(dllexport) int __stdcall JTFWriteFile(int) { return 0; }

__declspec(dllexport) int __stdcall JTFOpenReader(int nHandle, char* sParas1) {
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

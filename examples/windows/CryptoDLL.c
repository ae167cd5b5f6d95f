/*
 * CryptoDLL.c - an example of the outside crypto module that
 * tollrdr_cpc.dll loads at run time (cryptodll.h says what each entry is
 * given and must return). It builds on the library's own card steps, which
 * it finds through the module handle the library passes, and is the place
 * where a lane's own card-opening work would go.
 *
 * Build in the kit's directory (crypto/ of the release archive), where
 * cryptodll.h is; the .def file exports the plain names the library looks
 * for:
 *   MinGW:  i686-w64-mingw32-gcc -O2 -shared -nostartfiles
 *             -Wl,-e,_DllMain@12 -Wl,--enable-stdcall-fixup
 *             -o CryptoDLL.dll CryptoDLL.c CryptoDLL.def -lkernel32
 *   MSVC (x86 developer prompt):
 *           cl /LD /O2 CryptoDLL.c /link /DEF:CryptoDLL.def
 * Put CryptoDLL.dll next to the lane program's .exe.
 *
 * The module uses no C run-time library, so it needs no start-up code of
 * its own (-nostartfiles, DllMain as its entry point); that also keeps it
 * free of a TLS directory, which wine's loader mishandles (docs/windows.md).
 */
#include <windows.h>

#include "cryptodll.h"

static CryptoOpenCardFn ownOpenCard;
static CryptoCloseCardFn ownCloseCard;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

int CRYPTODLL_CALL JTPassConsumerHandle(void* hLibrary) {
    HMODULE library = (HMODULE)hLibrary;
    ownOpenCard = (CryptoOpenCardFn)(void*)GetProcAddress(library, CRYPTODLL_OWN_OPEN_CARD);
    ownCloseCard = (CryptoCloseCardFn)(void*)GetProcAddress(library, CRYPTODLL_OWN_CLOSE_CARD);
    /* Anything but 0 keeps the library's own steps. */
    return ownOpenCard != NULL && ownCloseCard != NULL ? 0 : 1;
}

int CRYPTODLL_CALL JTFOpenCard(int nHandle, unsigned char* pSerial, int* piSerialLen) {
    /* The library's own open; a lane's own checks of the card go here. */
    return ownOpenCard(nHandle, pSerial, piSerialLen);
}

int CRYPTODLL_CALL JTFCloseCard(int nHandle) { return ownCloseCard(nHandle); }

int CRYPTODLL_CALL JTFOpenReader(int nHandle, const char* sParas1) {
    (void)nHandle;
    (void)sParas1;
    return 0;
}

int CRYPTODLL_CALL JTFCloseReader(int nHandle) {
    (void)nHandle;
    return 0;
}

int CRYPTODLL_CALL JTFReadFile(int nHandle, int iFileId, int iValue, int iPosition,
                               int iBlockCount, unsigned char* pData) {
    (void)nHandle, (void)iFileId, (void)iValue, (void)iPosition, (void)iBlockCount, (void)pData;
    return 0;
}

int CRYPTODLL_CALL JTFWriteFile(int nHandle, int iFileId, int iValue, int iPosition,
                                int iBlockCount, const unsigned char* pData) {
    (void)nHandle, (void)iFileId, (void)iValue, (void)iPosition, (void)iBlockCount, (void)pData;
    return 0;
}

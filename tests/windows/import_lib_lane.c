/* A lane program bound to a tollrdr DLL through an import library, for the
 * release archive's test (release_test.sh): it refers to every function of
 * its variant (LANE_CPC defined: the CPC DLL, else the M1 DLL), so it links
 * only when the import library resolves each stdcall name, and it loads
 * only when the DLL exports each one under the name the import library
 * gives. It prints the DLL's version text and the number of functions.
 *
 * No C runtime, so that the same file builds with MinGW and with clang in
 * MSVC mode (linked by lld-link without Microsoft's libraries): kernel32
 * only, entry point laneEntry. */
#include "tollrdr.h"

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long nStdHandle);
__declspec(dllimport) int __stdcall WriteFile(void* hFile, const void* lpBuffer,
                                              unsigned long nNumberOfBytesToWrite,
                                              unsigned long* lpNumberOfBytesWritten,
                                              void* lpOverlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int uExitCode);

typedef void (*AnyFunction)(void);

/* volatile: every entry is read at run time, so none can be left out. */
static AnyFunction volatile kEveryFunction[] = {
    (AnyFunction)JT_OpenReader,      (AnyFunction)JT_CloseReader,
    (AnyFunction)JT_ReaderVersion,   (AnyFunction)JT_GetStatus,
    (AnyFunction)JT_ResetRF,         (AnyFunction)JT_SelectRWUnit,
    (AnyFunction)JT_SetScanRWUnits,  (AnyFunction)JT_LEDDisplay,
    (AnyFunction)JT_AudioControl,    (AnyFunction)JT_OpenCard,
    (AnyFunction)JT_CloseCard,       (AnyFunction)JT_CPUCommand,
    (AnyFunction)JT_SamReset,        (AnyFunction)JT_SamCommand,
    (AnyFunction)JT_GetStatusMsg,    (AnyFunction)JT_GetLastError,
    (AnyFunction)JT_GetVersion,      (AnyFunction)JT_SetInitPPS,
    (AnyFunction)JT_SetInitTimeOut,
#if defined(LANE_CPC)
    (AnyFunction)JT_ReadFile,        (AnyFunction)JT_WriteFile,
    (AnyFunction)ReadCardFile,       (AnyFunction)WriteCardFile,
    (AnyFunction)SelectMF,           (AnyFunction)SelectDF,
    (AnyFunction)read_cpc_mf,        (AnyFunction)cpc_switchrs,
    (AnyFunction)read_cpc_exfile,    (AnyFunction)write_cpc_exfile,
    (AnyFunction)read_cpc_tracefile, (AnyFunction)write_cpc_tracefile,
    (AnyFunction)read_cpc_ef03,      (AnyFunction)write_cpc_ef03,
    (AnyFunction)read_cpc_feeinfo,   (AnyFunction)write_cpc_feeinfo,
    (AnyFunction)set_cpc_clear,      (AnyFunction)psamStartUp,
    (AnyFunction)card_extend_auth,   (AnyFunction)card_extend_auth2,
    (AnyFunction)JT_DOpenCard,       (AnyFunction)JT_DCloseCard,
#else
    (AnyFunction)JT_LoadKey,        (AnyFunction)JT_ReadBlock,   (AnyFunction)JT_WriteBlock,
#endif
};

void __stdcall laneEntry(void) {
    char line[64];
    unsigned long n = 0;
    unsigned long written = 0;
    unsigned int count = 0;
    unsigned int i;
    char digits[8];
    int d = 0;

    for (i = 0; i < sizeof kEveryFunction / sizeof kEveryFunction[0]; ++i) {
        if (kEveryFunction[i] != 0) ++count;
    }
    JT_GetVersion(line, 40);
    while (line[n] != '\0') ++n;
    line[n++] = ' ';
    do {
        digits[d++] = (char)('0' + count % 10);
        count /= 10;
    } while (count != 0);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = '\n';
    WriteFile(GetStdHandle((unsigned long)-11), line, n, &written, 0);
    ExitProcess(0);
}

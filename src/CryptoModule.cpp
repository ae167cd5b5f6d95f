// The outside crypto module of the Windows CPC build, "CryptoDLL.dll" (the
// routing of CardRouting.h for that build).
//
// Card opening and closing go through two exchangeable entries, which start
// as the library's own steps (exported as JT_DOpenCard and JT_DCloseCard).
// At the first reader open that succeeds, or the first reader close,
// whichever comes first, the library tries once per process to load the
// module: its JTPassConsumerHandle gets the library's module handle, and
// when the module offers every entry, its JTFOpenCard and JTFCloseCard
// replace the two card entries and its reader hooks are called from then on.
// Any failure leaves the library's own steps in force for the process. The
// module is never unloaded.
//
// Threads: any caller thread. The entries are atomics, so a call racing with
// the one-time binding takes either the old or the new entry, both valid.
#include <windows.h>

#include <atomic>

#include "ApiGuard.h"
#include "CardRouting.h"
#include "JTCommonAPI.h"
#include "Vlink.h"

namespace {

// The module's entries use the calling convention of the library's exports.
typedef int(__stdcall* OpenCardEntry)(int nHandle, BYTE* pSerial, int* piSerialLen);
typedef int(__stdcall* CloseCardEntry)(int nHandle);
typedef int(__stdcall* PassHandleEntry)(HMODULE hLibrary);
typedef int(__stdcall* OpenReaderHook)(int nHandle, char* sParas1);
typedef int(__stdcall* CloseReaderHook)(int nHandle);

constexpr const char* kModuleName = "CryptoDLL.dll";
constexpr const char* kCantLoad = "CryptoDLL can't load.";
constexpr const char* kFailsLoading = "CryptoDLL fails when loading.";
constexpr const char* kLoaded = "CryptoDLL load successfully.";
constexpr int kOtherError = -2000;

std::atomic<HMODULE> gLibrary{nullptr};
std::atomic<OpenCardEntry> gOpenCard{nullptr};
std::atomic<CloseCardEntry> gCloseCard{nullptr};
std::atomic<OpenReaderHook> gOpenReader{nullptr};
std::atomic<CloseReaderHook> gCloseReader{nullptr};
// The one attempt of the process counts as made before its outcome.
std::atomic<bool> gBindTried{false};

void lUseOwnSteps();

template <class T>
bool lResolve(HMODULE module, const char* name, T& entry) {
    entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return entry != nullptr;
}

// Loads the module once per process; log lines go to the trace of nHandle.
void lBindOnce(int nHandle) {
    if (gBindTried.exchange(true)) return;
    HMODULE module = LoadLibraryA(kModuleName);
    PassHandleEntry passHandle = nullptr;
    if (!module || !lResolve(module, "JTPassConsumerHandle", passHandle)) {
        VlinkSet::LogMsg(nHandle, kCantLoad);
        return;
    }
    if (passHandle(gLibrary.load()) != 0) return;

    OpenCardEntry openCard = nullptr;
    CloseCardEntry closeCard = nullptr;
    FARPROC readFile = nullptr;
    FARPROC writeFile = nullptr;
    OpenReaderHook openReader = nullptr;
    CloseReaderHook closeReader = nullptr;
    // In this order; the first one missing ends the binding.
    const bool complete =
        lResolve(module, "JTFOpenCard", openCard) && lResolve(module, "JTFCloseCard", closeCard) &&
        lResolve(module, "JTFReadFile", readFile) && lResolve(module, "JTFWriteFile", writeFile) &&
        lResolve(module, "JTFOpenReader", openReader) &&
        lResolve(module, "JTFCloseReader", closeReader);
    if (!complete) {
        VlinkSet::LogMsg(nHandle, kFailsLoading);
        lUseOwnSteps();
        return;
    }
    gOpenCard = openCard;
    gCloseCard = closeCard;
    gOpenReader = openReader;
    gCloseReader = closeReader;
    VlinkSet::LogMsg(nHandle, kLoaded);
}

}  // namespace

// The library's own steps, exported so that the module can build on them.
// Neither writes a trace line.
TOLLRDR_EXPORT_FN JT_DOpenCard(int nHandle, unsigned char* pSerial, int* piSerialLen) {
    return Guarded(kOtherError, [&] { return lOpenCard(nHandle, pSerial, piSerialLen); });
}

TOLLRDR_EXPORT_FN JT_DCloseCard(int nHandle) {
    return Guarded(kOtherError, [&] { return lCloseCard(nHandle); });
}

namespace {

void lUseOwnSteps() {
    gOpenCard = &JT_DOpenCard;
    gCloseCard = &JT_DCloseCard;
    gOpenReader = nullptr;
    gCloseReader = nullptr;
}

}  // namespace

void CardRoutingStartUp(void* hModule) {
    gLibrary = static_cast<HMODULE>(hModule);
    lUseOwnSteps();
}

int RouteOpenCard(int nHandle, BYTE* pSerial, int* piSerialLen) {
    *piSerialLen = 0;
    OpenCardEntry entry = gOpenCard.load();
    if (!entry) entry = &JT_DOpenCard;
    const int type = entry(nHandle, pSerial, piSerialLen);
    // The module says how many serial bytes it gave; the number text holds
    // at most four, and the serial buffer no more than its size.
    if (*piSerialLen < 0) *piSerialLen = 0;
    if (*piSerialLen > kRouteSerialMaxLen) *piSerialLen = kRouteSerialMaxLen;
    return type;
}

int RouteCloseCard(int nHandle) {
    CloseCardEntry entry = gCloseCard.load();
    if (!entry) entry = &JT_DCloseCard;
    return entry(nHandle);
}

void NoteReaderOpened(int nHandle, const char* sParas1) {
    lBindOnce(nHandle);
    if (OpenReaderHook hook = gOpenReader.load()) hook(nHandle, const_cast<char*>(sParas1));
}

void NoteReaderClosed(int nHandle) {
    lBindOnce(nHandle);
    if (CloseReaderHook hook = gCloseReader.load()) hook(nHandle);
}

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
// Threads: any caller thread. The binding runs once, under a lock: a reader
// open or close that arrives while it runs waits for its outcome, so no
// reader open of the process misses the module's hook. The routing in force
// (both card entries and both hooks) is one record behind one pointer,
// published once the module's record is complete: a call sees the library's
// own steps or the module's, never a mixture.
#include <windows.h>

#include <atomic>

#include "ApiGuard.h"
#include "CardRouting.h"
#include "JTCommonAPI.h"
#include "Vlink.h"
#include "platform/os.h"

namespace {

// The module's entries use the calling convention of the library's exports.
typedef int(__stdcall* OpenCardEntry)(int nHandle, BYTE* pSerial, int* piSerialLen);
typedef int(__stdcall* CloseCardEntry)(int nHandle);
typedef int(__stdcall* PassHandleEntry)(HMODULE hLibrary);
typedef int(__stdcall* OpenReaderHook)(int nHandle, char* sParas1);
typedef int(__stdcall* CloseReaderHook)(int nHandle);

// How card opening and closing are carried out, and who hears of reader
// opens and closes (null: nobody).
struct TCardRouting {
    OpenCardEntry OpenCard;
    CloseCardEntry CloseCard;
    OpenReaderHook OpenReader;
    CloseReaderHook CloseReader;
};

constexpr const char* kModuleName = "CryptoDLL.dll";
constexpr const char* kCantLoad = "CryptoDLL can't load.";
constexpr const char* kFailsLoading = "CryptoDLL fails when loading.";
constexpr const char* kLoaded = "CryptoDLL load successfully.";
constexpr int kOtherError = -2000;

std::atomic<HMODULE> gLibrary{nullptr};

// The routing in force: the library's own steps until a module is bound.
const TCardRouting* lOwnSteps();
TCardRouting gModuleRouting{};  // written once, before it is published
std::atomic<const TCardRouting*> gRouting{nullptr};

const TCardRouting* lRouting() {
    const TCardRouting* r = gRouting.load(std::memory_order_acquire);
    return r != nullptr ? r : lOwnSteps();
}

// The one binding of the process: made (or failed) once gBound is set; the
// thread running it, so that a call back into the library from the module
// does not wait for itself.
os::Mutex gBindLock;
std::atomic<bool> gBound{false};
std::atomic<DWORD> gBindingThread{0};

template <class T>
bool lResolve(HMODULE module, const char* name, T& entry) {
    entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return entry != nullptr;
}

// Loads the module and, when it offers every entry, publishes its routing;
// log lines go to the trace of nHandle.
void lBind(int nHandle) {
    HMODULE module = LoadLibraryA(kModuleName);
    PassHandleEntry passHandle = nullptr;
    if (!module || !lResolve(module, "JTPassConsumerHandle", passHandle)) {
        VlinkSet::LogMsg(nHandle, kCantLoad);
        return;
    }
    if (passHandle(gLibrary.load()) != 0) return;

    TCardRouting routing{};
    FARPROC readFile = nullptr;
    FARPROC writeFile = nullptr;
    // In this order; the first one missing ends the binding, and the own
    // steps stay in force.
    const bool complete = lResolve(module, "JTFOpenCard", routing.OpenCard) &&
                          lResolve(module, "JTFCloseCard", routing.CloseCard) &&
                          lResolve(module, "JTFReadFile", readFile) &&
                          lResolve(module, "JTFWriteFile", writeFile) &&
                          lResolve(module, "JTFOpenReader", routing.OpenReader) &&
                          lResolve(module, "JTFCloseReader", routing.CloseReader);
    if (!complete) {
        VlinkSet::LogMsg(nHandle, kFailsLoading);
        return;
    }
    gModuleRouting = routing;
    gRouting.store(&gModuleRouting, std::memory_order_release);
    VlinkSet::LogMsg(nHandle, kLoaded);
}

// Binds once per process; a caller that arrives while the binding runs waits
// for it. The attempt counts as made before its outcome.
void lBindOnce(int nHandle) {
    if (gBound.load(std::memory_order_acquire)) return;
    if (gBindingThread.load() == GetCurrentThreadId()) return;  // the module calling back
    os::Lock hold(gBindLock);
    if (gBound.load(std::memory_order_relaxed)) return;
    gBindingThread = GetCurrentThreadId();
    struct Done {
        ~Done() {
            gBindingThread = 0;
            gBound.store(true, std::memory_order_release);
        }
    } done;
    lBind(nHandle);
}

}  // namespace

// The library's own steps, exported so that the module can build on them.
// Neither writes a trace line. The module speaks handle numbers, so these
// resolve the handle again: a routed card open is two calls, the module's
// and the library's.
TOLLRDR_EXPORT_FN JT_DOpenCard(int nHandle, unsigned char* pSerial, int* piSerialLen) {
    return Guarded(kOtherError, [&] { return lOpenCard(TApiCall(nHandle), pSerial, piSerialLen); });
}

TOLLRDR_EXPORT_FN JT_DCloseCard(int nHandle) {
    return Guarded(kOtherError, [&] { return lCloseCard(TApiCall(nHandle)); });
}

namespace {

const TCardRouting* lOwnSteps() {
    static const TCardRouting own{&JT_DOpenCard, &JT_DCloseCard, nullptr, nullptr};
    return &own;
}

}  // namespace

void CardRoutingStartUp(void* hModule) { gLibrary = static_cast<HMODULE>(hModule); }

int RouteOpenCard(const TApiCall& call, BYTE* pSerial, int* piSerialLen) {
    *piSerialLen = 0;
    const int type = lRouting()->OpenCard(call.Handle(), pSerial, piSerialLen);
    // The module says how many serial bytes it gave; the number text holds
    // at most four, and the serial buffer no more than its size.
    if (*piSerialLen < 0) *piSerialLen = 0;
    if (*piSerialLen > kRouteSerialMaxLen) *piSerialLen = kRouteSerialMaxLen;
    return type;
}

int RouteCloseCard(const TApiCall& call) { return lRouting()->CloseCard(call.Handle()); }

void NoteReaderOpened(int nHandle, const char* sParas1) {
    lBindOnce(nHandle);
    if (OpenReaderHook hook = lRouting()->OpenReader) hook(nHandle, const_cast<char*>(sParas1));
}

void NoteReaderClosed(int nHandle) {
    lBindOnce(nHandle);
    if (CloseReaderHook hook = lRouting()->CloseReader) hook(nHandle);
}

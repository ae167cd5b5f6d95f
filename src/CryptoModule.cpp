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
// module is never unloaded. The trace of the handle in hand gets the
// outcome's line and, for a failure, one more that says why: the module not
// found, found but not loadable (the system's words), or found without the
// plain export of an entry (naming a decorated one it has instead). The
// entries' signatures are those of cryptodll.h, which module authors build
// against.
//
// Threads: any caller thread. The binding runs once, under a lock: a reader
// open or close that arrives while it runs waits for its outcome, so no
// reader open of the process misses the module's hook. The routing in force
// (both card entries and both hooks) is one record behind one pointer,
// published once the module's record is complete: a call sees the library's
// own steps or the module's, never a mixture.
#include <windows.h>

#include <atomic>
#include <string>

#include "ApiGuard.h"
#include "CardRouting.h"
#include "JTCommonAPI.h"
#include "Vlink.h"
#include "cryptodll.h"
#include "platform/os.h"
#include "platform/os_win32_internal.h"

namespace {

// How card opening and closing are carried out, and who hears of reader
// opens and closes (null: nobody).
struct TCardRouting {
    CryptoOpenCardFn OpenCard;
    CryptoCloseCardFn CloseCard;
    CryptoOpenReaderFn OpenReader;
    CryptoCloseReaderFn CloseReader;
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

std::string lModulePath(HMODULE module) {
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    return n > 0 && n <= MAX_PATH ? std::string(path, n) : std::string(kModuleName);
}

// Why LoadLibraryA("CryptoDLL.dll") failed: no such file where a DLL loaded
// by name is looked for, or a file that is there but cannot be loaded (a
// 64-bit module, a DLL it needs missing).
std::string lWhyNotLoaded(DWORD error) {
    char found[MAX_PATH + 1] = {};
    const DWORD n = SearchPathA(nullptr, kModuleName, nullptr, MAX_PATH, found, nullptr);
    const std::string reason =
        os::win32::systemMessage(error) + " (error " + std::to_string(error) + ")";
    if (n == 0 || n > MAX_PATH) {
        return std::string(kModuleName) +
               " not found next to the program, in the system directories or on PATH: " + reason;
    }
    return std::string(kModuleName) + " at " + found + " cannot be loaded: " + reason;
}

// The reason line for an entry the module does not export under its plain
// name; a module built with __declspec(dllexport) and no .def file exports
// the stdcall decoration instead, which is worth naming.
std::string lWhyNoEntry(HMODULE module, const char* name, int argBytes) {
    std::string line =
        std::string(kModuleName) + " at " + lModulePath(module) + " lacks the plain export " + name;
    const std::string decorated = std::string(name) + "@" + std::to_string(argBytes);
    for (const std::string& candidate : {decorated, "_" + decorated}) {
        if (GetProcAddress(module, candidate.c_str()) != nullptr) {
            line += " (it exports " + candidate + ": export the plain name through a .def file)";
            break;
        }
    }
    return line;
}

// An entry of the module: its name and the bytes of its arguments (the
// stdcall decoration).
struct TEntry {
    const char* name;
    int argBytes;
};

// Loads the module and, when it offers every entry, publishes its routing;
// log lines go to the trace of nHandle: the outcome, and for a failure the
// reason.
void lBind(int nHandle) {
    HMODULE module = LoadLibraryA(kModuleName);
    if (!module) {
        const DWORD error = GetLastError();
        VlinkSet::LogMsg(nHandle, kCantLoad);
        VlinkSet::LogMsg(nHandle, lWhyNotLoaded(error).c_str());
        return;
    }
    CryptoPassHandleFn passHandle = nullptr;
    if (!lResolve(module, "JTPassConsumerHandle", passHandle)) {
        VlinkSet::LogMsg(nHandle, kCantLoad);
        VlinkSet::LogMsg(nHandle, lWhyNoEntry(module, "JTPassConsumerHandle", 4).c_str());
        return;
    }
    const int passed = passHandle(gLibrary.load());
    if (passed != 0) {
        const std::string line = std::string(kModuleName) + " at " + lModulePath(module) +
                                 ": JTPassConsumerHandle returned " + std::to_string(passed) +
                                 ", so the library's own card steps stay in force";
        VlinkSet::LogMsg(nHandle, line.c_str());
        return;
    }

    TCardRouting routing{};
    FARPROC readFile = nullptr;
    FARPROC writeFile = nullptr;
    // In this order; the first one missing ends the binding, and the own
    // steps stay in force.
    const TEntry entries[] = {{"JTFOpenCard", 12},  {"JTFCloseCard", 4},  {"JTFReadFile", 24},
                              {"JTFWriteFile", 24}, {"JTFOpenReader", 8}, {"JTFCloseReader", 4}};
    const bool found[] = {lResolve(module, entries[0].name, routing.OpenCard),
                          lResolve(module, entries[1].name, routing.CloseCard),
                          lResolve(module, entries[2].name, readFile),
                          lResolve(module, entries[3].name, writeFile),
                          lResolve(module, entries[4].name, routing.OpenReader),
                          lResolve(module, entries[5].name, routing.CloseReader)};
    for (size_t i = 0; i < sizeof found / sizeof found[0]; ++i) {
        if (found[i]) continue;
        VlinkSet::LogMsg(nHandle, kFailsLoading);
        VlinkSet::LogMsg(nHandle,
                         lWhyNoEntry(module, entries[i].name, entries[i].argBytes).c_str());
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
    if (CryptoOpenReaderFn hook = lRouting()->OpenReader) hook(nHandle, sParas1);
}

void NoteReaderClosed(int nHandle) {
    lBindOnce(nHandle);
    if (CryptoCloseReaderFn hook = lRouting()->CloseReader) hook(nHandle);
}

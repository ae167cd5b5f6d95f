// The library's load and unload work (see LibraryHooks.h).
#include "LibraryHooks.h"

#include <cstring>
#include <string>

#include "ApiGuard.h"
#include "Vlink.h"
#include "kmtppp/kmtprotocol.h"
#include "kmtppp/timer.h"
#include "kmtppp/tlogcomm.h"
#include "platform/os.h"

namespace {

// The line that tells a lane why the library stayed loaded, in the
// configured trace file (the links' own trace logs are closed by now).
void lTraceAbandoned(const INIPARAMS& params, int threads) {
    if (params.LogToFileOn != "YES" || params.LogLevel <= 0) return;
    TLogComm log;
    log.Open(params.LogFileName.c_str(), params.LogLevel);
    log.TraceEvent("Unloading: %d library thread(s) did not stop in time; the library stays loaded",
                   threads);
    log.Close();
}

}  // namespace

void LibraryLoad(const char* directory, void* module) {
    TLogComInit();
    if (directory != nullptr) VlinkSet::SetDllPath(directory, module);
}

void LibraryUnload() {
    apiguard::gUnloading = true;
    const INIPARAMS params = *VlinkSet::GetINIParameters();
    VlinkSet::Shutdown();
    const int abandoned = os::Thread::abandonedThreads();
    if (abandoned > 0) lTraceAbandoned(params, abandoned);
    TlogCommEnd();
    // What lived for the whole load is given back when nothing of the
    // library runs any more, so that unloading leaks nothing. A process
    // that ends while one of its threads is still inside a call keeps it:
    // that thread may yet use it; so does a library whose threads could not
    // all be stopped.
    if (apiguard::gCallsInside.load() == 0 && TKMTCustomProtocol::LiveEngines() == 0 &&
        abandoned == 0) {
        TimerListRelease();
        TlogCommRelease();
        VlinkSet::ReleaseInstanceLock();
        TKMTCustomProtocol::ReleaseDLLTimerLock();
    }
}

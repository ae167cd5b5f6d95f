// Linux builds: the shared object's load and unload hooks.
//
// lib_init runs when the library is loaded (before the loader returns to the
// program or to dlopen): it starts the trace-log service, fixes where the
// configuration files are (TOLLRDR_CONFIG_DIR, or else the working directory
// and "/etc/tolv/", platform/config_dir.h) and has the registry read the
// configuration and card-tuning files from there. lib_fini runs when the
// library is unloaded or the process ends: it closes every reader still open,
// destroys the registry and stops the trace-log service. Neither is exported;
// no exception leaves them.
#include <unistd.h>

#include "ApiGuard.h"
#include "Vlink.h"
#include "kmtppp/kmtprotocol.h"
#include "kmtppp/timer.h"
#include "kmtppp/tlogcomm.h"
#include "platform/config_dir.h"

namespace {

constexpr size_t kCwdSize = 4096;

__attribute__((constructor)) void lib_init() {
    try {
        TLogComInit();
        const bool configured = os::captureConfigDirectory();
        char cwd[kCwdSize];
        const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
        // Without a working directory, and no directory named instead, no
        // file is read: the registry then starts with the default settings
        // on first use.
        if (!haveCwd && !configured) return;
        VlinkSet::SetDllPath(haveCwd ? cwd : os::configDirectories().front().c_str(), nullptr);
    } catch (...) {
        // Loading must not fail; opening readers uses whatever was set up.
    }
}

__attribute__((destructor)) void lib_fini() {
    try {
        apiguard::gUnloading = true;
        VlinkSet::Shutdown();
        TlogCommEnd();
        // What lived for the whole load is given back when nothing of the
        // library runs any more, so that unloading leaks nothing. A process
        // that ends while one of its threads is still inside a call keeps
        // it: that thread may yet use it.
        if (apiguard::gCallsInside.load() == 0 && TKMTCustomProtocol::LiveEngines() == 0) {
            TimerListRelease();
            TlogCommRelease();
            VlinkSet::ReleaseInstanceLock();
            TKMTCustomProtocol::ReleaseDLLTimerLock();
        }
    } catch (...) {
        // Nothing can be reported while the library goes away.
    }
}

}  // namespace

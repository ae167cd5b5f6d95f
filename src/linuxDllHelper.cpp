// Linux builds: the shared object's load and unload hooks.
//
// lib_init runs when the library is loaded (before the loader returns to the
// program or to dlopen): it fixes where the configuration files are
// (TOLLRDR_CONFIG_DIR, or else the working directory and "/etc/tolv/",
// platform/config_dir.h) and has the library read its files from there.
// lib_fini runs when the library is unloaded or the process ends. What both
// do is LibraryHooks.cpp's, the same as on Windows. Neither is exported; no
// exception leaves them.
#include <unistd.h>

#include "LibraryHooks.h"
#include "platform/config_dir.h"

namespace {

constexpr size_t kCwdSize = 4096;

__attribute__((constructor)) void lib_init() {
    try {
        const bool configured = os::captureConfigDirectory();
        char cwd[kCwdSize];
        const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
        // Without a working directory, and no directory named instead, no
        // file is read: the registry then starts with the default settings
        // on first use.
        LibraryLoad(haveCwd      ? cwd
                    : configured ? os::configDirectories().front().c_str()
                                 : nullptr,
                    nullptr);
    } catch (...) {
        // Loading must not fail; opening readers uses whatever was set up.
    }
}

__attribute__((destructor)) void lib_fini() {
    try {
        LibraryUnload();
    } catch (...) {
        // Nothing can be reported while the library goes away.
    }
}

}  // namespace

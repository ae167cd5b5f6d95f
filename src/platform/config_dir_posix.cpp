// The configuration directories of POSIX builds (see config_dir.h).
//
// Written once by the load hook, read afterwards by the configuration, card
// tuning and key-file readers on whichever thread opens a reader or calls a
// CPC function: no lock is needed since nothing writes after load.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "config_dir.h"

namespace os {
namespace {

std::vector<std::string>& lDirectories() {
    static std::vector<std::string> dirs{"./", "/etc/tolv/"};
    return dirs;
}

}  // namespace

bool captureConfigDirectory() {
    const char* value = ::secure_getenv(kConfigDirVariable);
    if (value == nullptr || value[0] == '\0') {
        lDirectories() = {"./", "/etc/tolv/"};
        return false;
    }
    std::string dir = value;
    if (dir.front() != '/') {
        // Fixed now, so that a later chdir of the program does not move the
        // key file, which is read at every call.
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) dir = std::string(cwd) + "/" + dir;
    }
    if (dir.back() != '/') dir += '/';
    lDirectories() = {dir};
    return true;
}

const std::vector<std::string>& configDirectories() { return lDirectories(); }

std::string findConfigFile(const std::string& name) {
    for (const std::string& dir : lDirectories()) {
        std::string path = dir + name;
        if (::access(path.c_str(), R_OK) == 0) return path;
    }
    return std::string();
}

}  // namespace os

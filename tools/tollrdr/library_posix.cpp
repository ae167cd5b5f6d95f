// Finding and loading a variant of the reader library on Linux: dlopen of
// the shared object (see library.h).
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "library.h"
#include "tool_os.h"

namespace tollrdr::tool {
namespace {

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

std::string defaultLibraryPath(Variant variant) {
    const std::string soname =
        variant == Variant::Cpc ? TOLLRDR_TOOL_CPC_SONAME : TOLLRDR_TOOL_M1_SONAME;
    const std::string installed = programDirectory() + "/" TOLLRDR_TOOL_REL_LIBDIR "/" + soname;
    if (readable(installed)) return installed;
    // The dynamic loader's own search: LD_LIBRARY_PATH, the system's library
    // directories and, for the program in the build tree only, the build
    // tree's library directory (its run path, which installing removes).
    return soname;
}

Library::~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

bool Library::load(const std::string& path) {
    path_ = path;
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why ? why : ("cannot load " + path);
        return false;
    }
    return bindExports();
}

void* Library::symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

}  // namespace tollrdr::tool

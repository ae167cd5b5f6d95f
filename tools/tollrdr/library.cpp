// Finding and loading a variant of the reader library (see library.h).
#include "library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace tollrdr::tool {
namespace {

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// The directory of the running program, from /proc/self/exe.
std::string programDirectory() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

const char* variantName(Variant variant) { return variant == Variant::Cpc ? "cpc" : "m1"; }

std::optional<Variant> parseVariant(const std::string& text) {
    if (text == "m1") return Variant::M1;
    if (text == "cpc") return Variant::Cpc;
    return std::nullopt;
}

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
#define TOLLRDR_TOOL_RESOLVE(name) \
    api_.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle_, #name));
    TOLLRDR_TOOL_EXPORTS(TOLLRDR_TOOL_RESOLVE)
#undef TOLLRDR_TOOL_RESOLVE
    if (api_.JT_OpenReader == nullptr || api_.JT_GetVersion == nullptr) {
        error_ = path + " is not a reader library (no JT_OpenReader)";
        return false;
    }
    return true;
}

}  // namespace tollrdr::tool

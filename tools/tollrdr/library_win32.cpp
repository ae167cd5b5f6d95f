// Finding and loading a variant of the reader library on Windows: the DLL
// beside tollrdr.exe, loaded by its full path with LoadLibraryA and bound by
// the plain export names with GetProcAddress (see library.h).
#include <windows.h>

#include <string>

#include "library.h"
#include "tool_os.h"

namespace tollrdr::tool {

std::string defaultLibraryPath(Variant variant) {
    return programDirectory() + "\\" +
           (variant == Variant::Cpc ? "tollrdr_cpc.dll" : "tollrdr_m1.dll");
}

Library::~Library() {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

bool Library::load(const std::string& path) {
    path_ = path;
    // No dialog box for a DLL that cannot be loaded: the error comes back.
    const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = ::LoadLibraryA(path.c_str());
    const DWORD why = ::GetLastError();
    ::SetErrorMode(previous);
    if (module == nullptr) {
        error_ = "cannot load " + path + ": " + systemMessage(why);
        if (why == ERROR_BAD_EXE_FORMAT) error_ += " (a 32-bit program loads only the 32-bit DLL)";
        return false;
    }
    handle_ = module;
    return bindExports();
}

void* Library::symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

}  // namespace tollrdr::tool

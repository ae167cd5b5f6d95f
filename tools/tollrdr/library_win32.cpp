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
#define TOLLRDR_TOOL_RESOLVE(name) \
    api_.name = reinterpret_cast<decltype(&::name)>(::GetProcAddress(module, #name));
    TOLLRDR_TOOL_EXPORTS(TOLLRDR_TOOL_RESOLVE)
#undef TOLLRDR_TOOL_RESOLVE
    if (api_.JT_OpenReader == nullptr || api_.JT_GetVersion == nullptr) {
        error_ = path + " is not a reader library (no JT_OpenReader)";
        return false;
    }
    return true;
}

}  // namespace tollrdr::tool

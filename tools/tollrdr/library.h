// Loading one variant of the reader library at run time, as lane software
// does: dlopen() of libtollrdr_m1 or libtollrdr_cpc (Windows: LoadLibrary of
// tollrdr_m1.dll or tollrdr_cpc.dll) and every export looked up by its plain
// name into a typed pointer (stdcall on Windows, as tollrdr.h declares).
//
// The Linux library reads "tolvcomm.ini" from the working directory when it
// is loaded, so the caller changes into the configuration directory first;
// the DLL reads "TOLVCOMM.INI" from its own directory.
//
// Threads: used by the tool's main thread only.
#pragma once

#include <optional>
#include <string>

#include "tollrdr.h"

namespace tollrdr::tool {

enum class Variant { M1, Cpc };

const char* variantName(Variant variant);  // "m1" or "cpc"
std::optional<Variant> parseVariant(const std::string& text);

// Every export of tollrdr.h a Linux build may have; those the loaded variant
// lacks stay null.
#define TOLLRDR_TOOL_EXPORTS(X)                                                                 \
    X(JT_OpenReader)                                                                            \
    X(JT_CloseReader)                                                                           \
    X(JT_ReaderVersion)                                                                         \
    X(JT_GetStatus) X(JT_ResetRF) X(JT_SelectRWUnit) X(JT_SetScanRWUnits) X(JT_LEDDisplay)      \
        X(JT_AudioControl) X(JT_OpenCard) X(JT_CloseCard) X(JT_CPUCommand) X(JT_SamReset)       \
            X(JT_SamCommand) X(JT_GetStatusMsg) X(JT_GetLastError) X(JT_GetVersion)             \
                X(JT_SetInitPPS) X(JT_SetInitTimeOut) X(JT_LoadKey) X(JT_ReadBlock)             \
                    X(JT_WriteBlock) X(JT_ReadFile) X(JT_WriteFile) X(ReadCardFile)             \
                        X(WriteCardFile) X(SelectMF) X(SelectDF) X(read_cpc_mf) X(cpc_switchrs) \
                            X(read_cpc_exfile) X(write_cpc_exfile) X(read_cpc_tracefile)        \
                                X(write_cpc_tracefile) X(read_cpc_ef03) X(write_cpc_ef03)       \
                                    X(read_cpc_feeinfo) X(write_cpc_feeinfo) X(set_cpc_clear)   \
                                        X(psamStartUp) X(card_extend_auth) X(card_extend_auth2)

struct Api {
#define TOLLRDR_TOOL_POINTER(name) decltype(&::name) name = nullptr;
    TOLLRDR_TOOL_EXPORTS(TOLLRDR_TOOL_POINTER)
#undef TOLLRDR_TOOL_POINTER
};

// Where the library of a variant is looked for when no --lib is given: next
// to the installed program (<bindir>/<relative libdir>/<soname>), then by
// soname through the dynamic loader (which finds the build tree's library
// only for the program in the build tree). No path of the build tree is
// compiled in. Windows: the DLL in the program's own directory, as the
// archive's bin/ holds them side by side.
std::string defaultLibraryPath(Variant variant);

class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads the file; on failure returns false and says why in error().
    bool load(const std::string& path);
    const Api& api() const { return api_; }
    const Api* operator->() const { return &api_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    // Binds every export by name (the platform's symbol()); false, and why
    // in error(), for a file that is no reader library.
    bool bindExports();
    static void* symbol(void* handle, const char* name);

    void* handle_ = nullptr;
    Api api_;
    std::string error_;
    std::string path_;
};

}  // namespace tollrdr::tool

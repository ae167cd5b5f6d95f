// One test case's private copy of a library DLL, loaded as lane software
// loads it: the DLL and its INI files are put in a fresh directory of their
// own, the process changes into it (the trace file is named relative to
// it), LoadLibraryA loads the copy by its full path and every function is
// bound by its plain name with GetProcAddress. The destructor unloads the
// DLL (FreeLibrary, with whatever the case left open) and goes back.
//
// Each case gets its own module because the library reads its
// configuration once, when it is loaded.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace wintest {

// The exported functions, stdcall as the DLLs export them (tollrdr.h's types). A member is null
// when the DLL lacks the export.
struct TollApi {
    int(__stdcall* JT_OpenReader)(int, const char*);
    int(__stdcall* JT_CloseReader)(int);
    int(__stdcall* JT_ReaderVersion)(int, char*, int, char*, int);
    int(__stdcall* JT_ResetRF)(int);
    int(__stdcall* JT_LEDDisplay)(int, unsigned char, unsigned char, unsigned char);
    int(__stdcall* JT_AudioControl)(int, unsigned char, unsigned char);
    int(__stdcall* JT_OpenCard)(int, int*, char*);
    int(__stdcall* JT_CloseCard)(int);
    int(__stdcall* JT_CPUCommand)(int, const char*, int, unsigned char*, int*);
    int(__stdcall* JT_SamReset)(int, int, int);
    int(__stdcall* JT_GetLastError)(int);
    int(__stdcall* JT_GetVersion)(char*, int);
    int(__stdcall* JT_GetStatusMsg)(int, char*, int);
    int(__stdcall* JT_LoadKey)(int, int, int, const char*);
    int(__stdcall* JT_ReadBlock)(int, int, int, char*);
    int(__stdcall* JT_WriteBlock)(int, int, int, const char*);
    int(__stdcall* JT_ReadFile)(int, int, int, int, int, unsigned char*);
    int(__stdcall* JT_WriteFile)(int, int, int, int, int, const unsigned char*);
    int(__stdcall* ReadCardFile)(int, int, const unsigned char*, int, int, unsigned char*,
                                 unsigned char*);
    int(__stdcall* WriteCardFile)(int, int, const unsigned char*, int, const unsigned char*, int,
                                  unsigned char*);
    int(__stdcall* SelectMF)(int);
    int(__stdcall* read_cpc_mf)(int, unsigned char*, unsigned char*, unsigned char*, unsigned char*,
                                unsigned char*, unsigned char*, unsigned char*);
    int(__stdcall* read_cpc_exfile)(int, int, unsigned char*, int);
    int(__stdcall* psamStartUp)(int);
    int(__stdcall* card_extend_auth)(int);
    int(__stdcall* card_extend_auth2)(int);
    int(__stdcall* JT_DOpenCard)(int, unsigned char*, int*);
    int(__stdcall* JT_DCloseCard)(int);
};

class DllCase {
public:
    // dllName: "tollrdr_m1.dll" or "tollrdr_cpc.dll", found in the cross
    // build's src directory (two levels above the test program).
    DllCase(const std::string& dllName, const std::string& caseName);
    ~DllCase();
    DllCase(const DllCase&) = delete;
    DllCase& operator=(const DllCase&) = delete;

    // Files in the case directory.
    void writeFile(const std::string& name, const std::string& text);
    std::string readFile(const std::string& name) const;
    bool fileExists(const std::string& name) const;
    std::string path(const std::string& name) const { return dir_ + name; }

    // Loads the copy and binds every export; false when it would not load.
    bool load();
    void unload();
    HMODULE module() const { return module_; }
    const TollApi& api() const { return api_; }

    // The directory of the test programs, and of the DLLs built beside them.
    static std::string programDir();
    static std::string dllDir();

private:
    std::string dllName_;
    std::string dir_;       // ends in a backslash
    std::string previous_;  // the working directory before the case
    HMODULE module_ = nullptr;
    TollApi api_{};
};

// An INI text of a few "[section]" / "key=value" lines, e.g.
// ini({"[LOGGING]", "LogToFileOn=YES"}).
std::string ini(std::initializer_list<const char*> lines);

// The lines of a text file (CR LF or LF), without their ends.
std::vector<std::string> lines(const std::string& text);

}  // namespace wintest

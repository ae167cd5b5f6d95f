// A case's own copy of a library DLL (see dll_case.h).
#include "dll_case.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace wintest {

namespace {

// A plain directory gains a final backslash ("C:\work" becomes "C:\work\"), while a drive root
// such as "C:\" already ends in one and stays as it is.
std::string currentDir() {
    char buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(MAX_PATH, buf);
    std::string dir(buf, n);
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    return dir;
}

}  // namespace

std::string DllCase::programDir() {
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    std::string exe(buf, n);
    // Keeps the last backslash, so "C:\t\a.exe" gives "C:\t\" and names can be appended directly.
    return exe.substr(0, exe.find_last_of('\\') + 1);
}

std::string DllCase::dllDir() { return programDir() + "..\\..\\src\\"; }

// previous_ is taken here, before load() changes the working directory, so the destructor has a
// place to return to.
DllCase::DllCase(const std::string& dllName, const std::string& caseName)
    : dllName_(dllName), previous_(currentDir()) {
    dir_ = previous_ + "case_" + caseName + "\\";
    // A fresh directory: files of an earlier run do not count.
    CreateDirectoryA(dir_.c_str(), nullptr);
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir_ + "*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            // The search also yields "." and "..", which this test leaves out along with real
            // subdirectories.
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                DeleteFileA((dir_ + found.cFileName).c_str());
            }
        } while (FindNextFileA(h, &found));
        FindClose(h);
    }
    CopyFileA((dllDir() + dllName).c_str(), (dir_ + dllName).c_str(), FALSE);
}

DllCase::~DllCase() {
    unload();
    SetCurrentDirectoryA(previous_.c_str());
}

void DllCase::writeFile(const std::string& name, const std::string& text) {
    // Binary mode keeps the CR LF from ini() from becoming CR CR LF. The temporary stream closes
    // with the statement, so the file is complete before a following load().
    std::ofstream(dir_ + name, std::ios::binary) << text;
}

// A file that is missing or empty gives an empty string; fileExists() tells the two apart.
std::string DllCase::readFile(const std::string& name) const {
    std::ifstream in(dir_ + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool DllCase::fileExists(const std::string& name) const {
    return GetFileAttributesA((dir_ + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// INI files must be written before this call, because the DLL's start-up code runs inside
// LoadLibraryA. The working directory stays changed after a failure or an unload(), until the
// destructor runs.
bool DllCase::load() {
    SetCurrentDirectoryA(dir_.c_str());
    module_ = LoadLibraryA((dir_ + dllName_).c_str());
    if (!module_) return false;
// The member's name doubles as the export's name, and its type comes from TollApi, so a new
// function needs a member there and a line here.
#define TOLLRDR_BIND(name)                             \
    api_.name = reinterpret_cast<decltype(api_.name)>( \
        reinterpret_cast<void*>(GetProcAddress(module_, #name)))
    TOLLRDR_BIND(JT_OpenReader);
    TOLLRDR_BIND(JT_CloseReader);
    TOLLRDR_BIND(JT_ReaderVersion);
    TOLLRDR_BIND(JT_ResetRF);
    TOLLRDR_BIND(JT_LEDDisplay);
    TOLLRDR_BIND(JT_AudioControl);
    TOLLRDR_BIND(JT_OpenCard);
    TOLLRDR_BIND(JT_CloseCard);
    TOLLRDR_BIND(JT_CPUCommand);
    TOLLRDR_BIND(JT_SamReset);
    TOLLRDR_BIND(JT_GetLastError);
    TOLLRDR_BIND(JT_GetVersion);
    TOLLRDR_BIND(JT_GetStatusMsg);
    TOLLRDR_BIND(JT_LoadKey);
    TOLLRDR_BIND(JT_ReadBlock);
    TOLLRDR_BIND(JT_WriteBlock);
    TOLLRDR_BIND(JT_ReadFile);
    TOLLRDR_BIND(JT_WriteFile);
    TOLLRDR_BIND(ReadCardFile);
    TOLLRDR_BIND(WriteCardFile);
    TOLLRDR_BIND(SelectMF);
    TOLLRDR_BIND(read_cpc_mf);
    TOLLRDR_BIND(read_cpc_exfile);
    TOLLRDR_BIND(psamStartUp);
    TOLLRDR_BIND(card_extend_auth);
    TOLLRDR_BIND(card_extend_auth2);
    TOLLRDR_BIND(JT_DOpenCard);
    TOLLRDR_BIND(JT_DCloseCard);
#undef TOLLRDR_BIND
    // True means that the module loaded, even if some members stayed null.
    return true;
}

// Clearing module_ lets the destructor follow an explicit unload without a second FreeLibrary.
// Clearing api_ drops pointers into code that may be unmapped.
void DllCase::unload() {
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
    api_ = TollApi{};
}

std::string ini(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// Empty lines inside the text are kept: "a\r\n\r\nb" gives "a", "" and "b". A final line end adds
// no extra entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace wintest

// The tool's calls to Windows (see tool_os.h).
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "platform/os_win32_internal.h"
#include "session.h"
#include "text.h"
#include "tool_os.h"

namespace tollrdr::tool {

const char* const kPlatformOptionsHelp =
    "  --port COMn         the COM port, with the line settings of its ModeReader<n>\n"
    "                      entry in TOLVCOMM.INI (default COM1)\n"
    "  --config-dir DIR    not available on Windows: the DLL reads TOLVCOMM.INI,\n"
    "                      CardTune.ini and cpckeys.ini from its own directory\n"
    "  -v, -vv             show the DLL's trace on standard error as it is written:\n"
    "                      -v its event lines, -vv also every record and reset on the line\n"
    "                      (the trace TOLVCOMM.INI beside the DLL switches on)\n";

const char* const kTraceHelp =
    "(the trace TOLVCOMM.INI\n"
    "beside the DLL switches on: [LOGGING] LogToFileOn=YES, LogLevel=1).\n";

void prepareStandardStreams() {
    // The C runtime has no line buffering (_IOLBF is full buffering there):
    // unbuffered, so that every line reaches a pipe or a file at once.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // What the tool prints is UTF-8 (the reader's GBK texts converted).
    ::SetConsoleOutputCP(CP_UTF8);
}

std::string programDirectory() {
    char name[MAX_PATH + 1] = {};
    const DWORD n = ::GetModuleFileNameA(nullptr, name, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return ".";
    std::string path(name, n);
    const size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? "." : path.substr(0, sep);
}

void unsetEnvironment(const char* name) {
    ::SetEnvironmentVariableA(name, nullptr);
    const std::string cleared = std::string(name) + "=";
    ::_putenv(cleared.c_str());
}

std::optional<std::string> libraryOwnDirectory(const GlobalOptions& global) {
    if (global.configDir) {
        throw UsageError(
            "--config-dir is not available on Windows: the DLL reads TOLVCOMM.INI from its own "
            "directory (--lib chooses the DLL)");
    }
    const std::string path = global.lib ? *global.lib : defaultLibraryPath(global.variant);
    const size_t sep = path.find_last_of("\\/");
    if (sep == std::string::npos) return programDirectory();
    return path.substr(0, sep);
}

bool isAbsolutePath(const std::string& name) {
    if (!name.empty() && (name[0] == '\\' || name[0] == '/')) return true;
    return name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) &&
           name[1] == ':' && (name[2] == '\\' || name[2] == '/');
}

std::string makePrivateTempDirectory(std::initializer_list<const char*>) {
    char base[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathA(MAX_PATH, base);
    if (n == 0 || n >= MAX_PATH) throw ToolError("cannot find the temporary directory");
    for (unsigned i = 0; i < 1000; ++i) {
        char name[MAX_PATH + 32];
        std::snprintf(name, sizeof name, "%str%lu_%u", base, ::GetCurrentProcessId(), i);
        if (::CreateDirectoryA(name, nullptr)) return name;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw ToolError(std::string("cannot make a temporary directory in ") + base);
}

void writePrivateFile(const std::string& path, const std::string& text) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw ToolError("cannot write " + path);
    DWORD written = 0;
    const bool ok =
        ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    ::CloseHandle(h);
    if (!ok) throw ToolError("cannot write " + path);
}

std::string gbkToUtf8(const std::string& gbk) {
    constexpr UINT kGbk = 936;
    if (gbk.empty()) return gbk;
    const int wide =
        ::MultiByteToWideChar(kGbk, 0, gbk.data(), static_cast<int>(gbk.size()), nullptr, 0);
    if (wide <= 0) return gbk;
    std::wstring w(static_cast<size_t>(wide), L'\0');
    ::MultiByteToWideChar(kGbk, 0, gbk.data(), static_cast<int>(gbk.size()), w.data(), wide);
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return gbk;
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, out.data(), n, nullptr, nullptr);
    return out;
}

bool startNetwork() {
    // Started once and left running until the process ends.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::string systemMessage(unsigned long code) {
    return os::win32::systemMessage(static_cast<DWORD>(code));
}

}  // namespace tollrdr::tool

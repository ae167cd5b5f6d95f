// Observations of the Windows tests (see win_checks.h).
#include "win_checks.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>

#include "dll_case.h"

namespace wintest {

FileVersion readFileVersion(const std::string& path) {
    FileVersion out;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return out;
    std::vector<char> info(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data())) return out;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len) && fixed) {
        char text[64];
        std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu",
                      static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                      static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                      static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)),
                      static_cast<unsigned long>(LOWORD(fixed->dwFileVersionLS)));
        out.fixed = text;
    }
    WORD* translation = nullptr;
    if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &len) ||
        !translation || len < 4) {
        return out;
    }
    auto query = [&](const char* name) {
        char key[128];
        std::snprintf(key, sizeof key, "\\StringFileInfo\\%04X%04X\\%s", translation[0],
                      translation[1], name);
        char* value = nullptr;
        UINT n = 0;
        if (VerQueryValueA(info.data(), key, reinterpret_cast<void**>(&value), &n) && value) {
            return std::string(value);
        }
        return std::string();
    };
    out.fileVersion = query("FileVersion");
    out.description = query("FileDescription");
    out.productVersion = query("ProductVersion");
    return out;
}

std::vector<std::string> traceMessages(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) {
        // "dd/mm/yy hh:mm:ss.mmm " is 22 characters.
        const bool stamped = line.size() >= 22 && line[2] == '/' && line[5] == '/' &&
                             line[8] == ' ' && line[11] == ':' && line[17] == '.' &&
                             line[21] == ' ';
        // The size test comes first, so the indexes stay inside short lines; a stamp with nothing
        // after it gives an empty message.
        out.push_back(stamped ? line.substr(22) : line);
    }
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    // rfind from position 0 can match only at the start of the line, so an empty prefix counts
    // every line.
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

void touchLater(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    FILETIME written;
    GetFileTime(h, nullptr, nullptr, &written);
    ULARGE_INTEGER t;
    t.LowPart = written.dwLowDateTime;
    t.HighPart = written.dwHighDateTime;
    // File times count 100 ns units, 10,000,000 to the second. Adding to the joined 64-bit value
    // carries from the low half into the high one.
    t.QuadPart += 10ULL * 10000000ULL;
    written.dwLowDateTime = t.LowPart;
    written.dwHighDateTime = t.HighPart;
    SetFileTime(h, nullptr, nullptr, &written);
    CloseHandle(h);
}

int iniInt(const std::string& path, const char* section, const char* key, int def) {
    return static_cast<int>(GetPrivateProfileIntA(section, key, def, path.c_str()));
}

void writeIniInt(const std::string& path, const char* section, const char* key, int value) {
    WritePrivateProfileStringA(section, key, std::to_string(value).c_str(), path.c_str());
}

int threadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snap);
    return count;
}

bool threadsDropTo(int count, unsigned timeoutMs) {
    return pollUntil(
        [count] {
            const int now = threadCount();
            return now >= 0 && now <= count;
        },
        timeoutMs);
}

}  // namespace wintest

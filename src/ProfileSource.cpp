// Windows builds: an INI file through the profile functions (see
// ProfileSource.h).
#include "ProfileSource.h"

#include <windows.h>

#include <cstring>

namespace {
constexpr DWORD kValueSize = 1024;
// No setting is longer than this (the profile functions take at most 64 KiB).
constexpr DWORD kLargestValue = 65536;
}  // namespace

std::string ProfileSource::GetText(const char* section, const char* key) const {
    // A value that fills the buffer may have been cut: read it again into a
    // larger one, so every text setting is taken whole.
    for (DWORD size = kValueSize;; size *= 2) {
        std::vector<char> value(size);
        const DWORD n = GetPrivateProfileStringA(section, key, cfg::kAbsentText, value.data(), size,
                                                 path_.c_str());
        if (n + 1 < size || size >= kLargestValue) return std::string(value.data(), n);
    }
}

long ProfileSource::GetInt(const char* section, const char* key, long def) const {
    return static_cast<int>(
        GetPrivateProfileIntA(section, key, static_cast<INT>(def), path_.c_str()));
}

std::vector<std::pair<std::string, std::string>> ProfileSource::GetSection(
    const char* section) const {
    std::vector<std::pair<std::string, std::string>> out;
    const DWORD size = static_cast<DWORD>(sectionSize_);
    std::vector<char> buf(size);
    const DWORD n = GetPrivateProfileSectionA(section, buf.data(), size, path_.c_str());
    if (n == 0 || n >= size - 2) return out;  // empty, or cut short
    for (const char* line = buf.data(); *line; line += std::strlen(line) + 1) {
        const char* eq = std::strchr(line, '=');
        if (eq) {
            out.emplace_back(std::string(line, eq), std::string(eq + 1));
        } else {
            out.emplace_back(std::string(line), std::string());
        }
    }
    return out;
}

// The key file on Windows builds: found in the library's own directory,
// checked, read with the profile functions.
//
// The checks that carry over from the POSIX reader: the file must be a
// regular file (not a directory or a device), must open for reading, and
// must not be larger than a key file can be. File permissions are the
// directory's ACLs on Windows, which the installation sets; they are not
// judged here. Runs on the caller's thread and keeps nothing; the value's
// own copy in this unit is wiped before returning.
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/keyfile.h"
#include "platform/os.h"
#include "sm4.h"

namespace os {
namespace {

constexpr DWORD kMaxKeyFileBytes = 64 * 1024;
constexpr DWORD kValueBufSize = 1024;

// The file's size; false with a reason when it may not be used.
bool CheckFile(const std::string& path, std::string& reason) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
        reason = "not a regular file";
        return false;
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = "cannot be opened";
        return false;
    }
    DWORD high = 0;
    const DWORD low = GetFileSize(h, &high);
    CloseHandle(h);
    if (high != 0 || low > kMaxKeyFileBytes) {
        reason = "larger than a key file can be";
        return false;
    }
    return true;
}

}  // namespace

KeyFileOutcome readKeyFileValue(const char* fileName, const char* section, const char* key,
                                char* value, size_t valueSize) {
    KeyFileOutcome outcome;
    if (valueSize == 0) return outcome;
    value[0] = '\0';
    const std::string dir = libraryDirectory();
    if (dir.empty()) return outcome;
    const std::string path = dir + fileName;
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return outcome;
    outcome.path = path;
    if (!CheckFile(path, outcome.reason)) {
        outcome.status = KeyFileStatus::Refused;
        return outcome;
    }
    outcome.status = KeyFileStatus::Found;
    std::vector<char> text(kValueBufSize);
    const DWORD n =
        GetPrivateProfileStringA(section, key, "", text.data(), kValueBufSize, path.c_str());
    size_t len = n < valueSize - 1 ? n : valueSize - 1;
    std::memcpy(value, text.data(), len);
    value[len] = '\0';
    sm4_wipe(text.data(), text.size());
    return outcome;
}

}  // namespace os

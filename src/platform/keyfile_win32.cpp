// Key files on Windows builds (see keyfile.h): looked for in the library's
// own directory; checked and read through one handle.
//
// The file is opened once, without following a final reparse point
// (symbolic link or junction); its type, attributes and size, its owner and
// its access control list are judged on that handle, and the bytes are read
// from it. Owner-only means: the owner is the user the process runs as, the
// Administrators group or the system, and every access the list grants goes
// to one of those. The text is parsed by keyfile.cpp, not by the profile
// functions, which would keep a copy that cannot be wiped. Runs on the
// caller's thread and keeps nothing.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "platform/keyfile.h"
#include "platform/os.h"
#include "platform/os_win32_internal.h"

namespace os {
namespace {

struct THandle {
    HANDLE h;
    ~THandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// The SID of the user the calling thread acts for.
bool lCurrentUser(std::vector<BYTE>& sid) {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    THandle hold{token};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<BYTE> info(size);
    if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) return false;
    const PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    const BYTE* from = static_cast<const BYTE*>(user);
    sid.assign(from, from + GetLengthSid(user));
    return true;
}

// The user the process runs as, or the administrator.
bool lIsTrusted(PSID sid, PSID user) {
    return EqualSid(sid, user) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(sid, WinLocalSystemSid);
}

std::string lSidText(PSID sid) {
    char* text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return "an unknown account";
    std::string out = text;
    LocalFree(text);
    return out;
}

// Why the file's security descriptor does not make it owner-only; empty when
// it does.
std::string lSecurityRefusal(HANDLE h) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return "its security descriptor cannot be read";
    }
    struct TFree {
        PSECURITY_DESCRIPTOR sd;
        ~TFree() { LocalFree(sd); }
    } hold{sd};
    std::vector<BYTE> user;
    if (!lCurrentUser(user)) return "the user the program runs as cannot be determined";
    const PSID me = user.data();
    if (owner == nullptr || !lIsTrusted(owner, me)) {
        return "owned by another user (" + lSidText(owner) +
               "; the owner must be the user the program runs as, or an administrator)";
    }
    if (dacl == nullptr) return "everybody may access it (it has no access control list)";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
            return "its access control list cannot be read";
        }
        if (ace->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to new files only
        if (ace->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return "its access control list holds a rule of a kind not judged here (type " +
                   std::to_string(ace->AceType) + ")";
        }
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        const PSID sid = &allowed->SidStart;
        if (allowed->Mask == 0 || lIsTrusted(sid, me) || EqualSid(sid, owner)) continue;
        return "others may access it (" + lSidText(sid) +
               " is granted access; only the owner and administrators may be)";
    }
    return "";
}

// Why the open file may not hold secrets; empty when it may.
std::string lRefusal(HANDLE h, DWORD& size) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
        return "not a regular file";
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return "a symbolic link or other reparse point (the key file itself must be named)";
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
        return "not a regular file";
    }
    std::string security = lSecurityRefusal(h);
    if (!security.empty()) return security;
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kMaxKeyFileBytes) {
        return "larger than a key file can be";
    }
    size = info.nFileSizeLow;
    return "";
}

bool lReadAll(HANDLE h, TSecretBytes& text, DWORD size) {
    text.bytes.resize(size);
    DWORD got = 0;
    while (got < size) {
        DWORD n = 0;
        if (!ReadFile(h, text.bytes.data() + got, size - got, &n, nullptr) || n == 0) return false;
        got += n;
    }
    return true;
}

}  // namespace

std::string absoluteFilePath(const std::string& path) {
    char full[MAX_PATH] = {};
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return n == 0 || n >= sizeof full ? path : std::string(full, n);
}

std::vector<std::string> keyFileDirectories() {
    const std::string dir = libraryDirectory();
    if (dir.empty()) return {};
    return {dir};
}

KeyFileOutcome readPrivateFile(const std::string& path, TSecretBytes& text) {
    KeyFileOutcome outcome;
    // A directory opens only with backup semantics, so it is seen and judged
    // rather than reported missing.
    THandle file{CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_ACCESS_DENIED) {
            return outcome;
        }
        return refusedFile(path, "cannot be opened: " + os::win32::systemMessage(error));
    }
    DWORD size = 0;
    const std::string refusal = lRefusal(file.h, size);
    return readCheckedFile(path, refusal, text, [&] { return lReadAll(file.h, text, size); });
}

}  // namespace os

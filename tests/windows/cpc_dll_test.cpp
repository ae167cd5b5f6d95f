// tollrdr_cpc.dll under wine against the simulator: the version resource,
// the opening sequence with the card mode, the Windows defaults (no RF reset
// after a card close, the write refusal of identifier high byte 0), the
// pass card's identity, the PSAM start-up and both authentications with a
// key file in the library's directory, the first-use record and the trace's
// version line.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dll_case.h"
#include "harness.h"
#include "sim_control.h"
#include "win_checks.h"
#include "win_lane.h"

namespace {

using tollrdr::testsupport::WinLane;
using wintest::DllCase;
using wintest::SimControl;

constexpr const char* kDll = "tollrdr_cpc.dll";
constexpr int kPort = 5;
constexpr int kWaitMs = 3000;
char kPortName[] = "COM5";

// The simulator's pass card and PSAM use these test keys.
const char* const kKeyFile[] = {"[KEYS]", "STARTUPKEY=00112233445566778899AABBCCDDEEFF",
                                "ROOTKEY=0123456789ABCDEFFEDCBA9876543210"};

// ---- Access to a file, as the key-file rule judges it ----

struct Sid {
    std::vector<BYTE> bytes;
    PSID get() { return bytes.empty() ? nullptr : bytes.data(); }
};

Sid currentUser() {
    Sid sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
        sid.bytes.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    return sid;
}

Sid sidOf(const char* text) {
    Sid sid;
    PSID p = nullptr;
    if (ConvertStringSidToSidA(text, &p)) {
        sid.bytes.assign(static_cast<BYTE*>(p), static_cast<BYTE*>(p) + GetLengthSid(p));
        LocalFree(p);
    }
    return sid;
}

// Whether the file's access list grants the SID some access.
bool grantsAccess(const std::string& path, Sid& sid) {
    HANDLE h = CreateFileA(path.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool found = false;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &sd) == ERROR_SUCCESS) {
        for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount && !found; ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) break;
            auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
            found = ace->AceType == ACCESS_ALLOWED_ACE_TYPE && allowed->Mask != 0 &&
                    EqualSid(&allowed->SidStart, sid.get());
        }
        LocalFree(sd);
    }
    CloseHandle(h);
    return found;
}

// Replaces the file's access list by one that grants each SID all access
// (nothing inherited). Set with SetKernelObjectSecurity on a handle: wine 8
// keeps changes made with SetSecurityInfo or by name from reaching the file.
bool restrictTo(const std::string& path, std::vector<Sid> grants) {
    std::vector<BYTE> buffer(1024);
    PACL acl = reinterpret_cast<PACL>(buffer.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION)) return false;
    for (Sid& sid : grants) {
        if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid.get())) return false;
    }
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return false;
    }
    HANDLE h = CreateFileA(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool set = SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &sd) != 0;
    CloseHandle(h);
    const DWORD rc = set ? ERROR_SUCCESS : GetLastError();
    if (rc != ERROR_SUCCESS) return false;
    // Where the file system cannot keep such a list (wine keeps only what
    // Unix modes say), the row is not shown.
    for (Sid& sid : grants) {
        if (!grantsAccess(path, sid)) return false;
    }
    return true;
}

// The file's owner as text ("" when it cannot be read).
std::string ownerOf(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "";
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::string out;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) == ERROR_SUCCESS) {
        char* text = nullptr;
        if (ConvertSidToStringSidA(owner, &text)) {
            out = text;
            LocalFree(text);
        }
        LocalFree(sd);
    }
    CloseHandle(h);
    return out;
}

// Gives the file to another account. Windows sets the owner in the
// descriptor (given the privilege to); wine takes a file's owner from its
// Unix owner only, so there the file is given to "nobody" with chown, which
// wine can start as a Unix program. True once the owner has changed.
bool giveToAnotherUser(const std::string& path) {
    const std::string before = ownerOf(path);
    Sid other = sidOf("S-1-5-21-1-2-3-1001");
    SECURITY_DESCRIPTOR sd;
    HANDLE h = CreateFileA(path.c_str(), READ_CONTROL | WRITE_OWNER, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE &&
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&sd, other.get(), FALSE)) {
        SetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, &sd);
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (ownerOf(path) != before) return true;
    using UnixName = char*(CDECL*)(const WCHAR*);
    auto unixName = reinterpret_cast<UnixName>(
        GetProcAddress(GetModuleHandleA("kernel32"), "wine_get_unix_file_name"));
    if (unixName == nullptr) return false;  // not under wine
    std::wstring wide(path.begin(), path.end());
    char* name = unixName(wide.c_str());
    if (name == nullptr) return false;
    std::string command = std::string("/bin/chown 65534 ") + name;
    HeapFree(GetProcessHeap(), 0, name);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);  // a Unix process gives wine no handle to wait on
    const DWORD deadline = GetTickCount() + 5000;
    while (ownerOf(path) == before) {
        if (static_cast<LONG>(GetTickCount() - deadline) >= 0) return false;
        Sleep(10);  // the chown runs in a process this one cannot wait for
    }
    return true;
}

// Writes the test keys as a fresh file that only the user may access.
bool writePrivateKeys(DllCase& dll) {
    DeleteFileA(dll.path("cpckeys.ini").c_str());
    dll.writeFile("cpckeys.ini", wintest::ini({kKeyFile[0], kKeyFile[1], kKeyFile[2]}));
    return restrictTo(dll.path("cpckeys.ini"), {currentUser()});
}

TEST_CASE(version_resource_and_version_text) {
    DllCase dll(kDll, "cpc_version");
    REQUIRE(dll.load());
    const wintest::FileVersion v = wintest::readFileVersion(dll.path(kDll));
    CHECK_EQ(v.fileVersion, std::string("3.0.0.6"));
    CHECK_EQ(v.fixed, std::string("3.0.0.6"));
    CHECK(!v.description.empty());
    char text[64] = {};
    CHECK_EQ(dll.api().JT_GetVersion(text, sizeof text), 0);
    CHECK_EQ(std::string(text), std::string("DLL_KMT_V3.0.0.6"));
    CHECK(dll.api().JT_DOpenCard != nullptr);
    CHECK(dll.api().JT_DCloseCard != nullptr);
}

TEST_CASE(open_sends_the_card_mode_and_records_first_use) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpc"));
    DllCase dll(kDll, "cpc_open");
    dll.writeFile("TOLVCOMM.INI", wintest::ini({"[LOGGING]", "LogToFileOn=YES",
                                                "LogFileName=trace.txt", "LogLevel=1"}));
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const unsigned before = static_cast<unsigned>(std::time(nullptr));
    int h = api.JT_OpenReader(0, kPortName);
    CHECK_EQ(h, 1);
    const auto recs = sim.waitRecords(kPort, 2, kWaitMs);
    REQUIRE(recs.size() >= 2);
    CHECK_EQ(recs[0], std::string("010000000000"));
    CHECK_EQ(recs[1], std::string("2A0101"));  // no [SECURITY]: mode 1, SAM first
    CHECK_EQ(api.JT_CloseReader(h), 0);

    const int first = wintest::iniInt(dll.path("Tavisk.INI"), "READER", "5", 0);
    CHECK(static_cast<unsigned>(first) + 5 >= before);
    CHECK(static_cast<unsigned>(first) <= before + 60);
    // Written once per port: a later open leaves it.
    wintest::writeIniInt(dll.path("Tavisk.INI"), "READER", "5", 1234);
    h = api.JT_OpenReader(0, kPortName);
    CHECK_EQ(h, 1);
    CHECK_EQ(api.JT_CloseReader(h), 0);
    CHECK_EQ(wintest::iniInt(dll.path("Tavisk.INI"), "READER", "5", 0), 1234);

    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    const wintest::FileVersion v = wintest::readFileVersion(dll.path(kDll));
    CHECK_EQ(v.productVersion.rfind("4.0.0.4 build ", 0), 0u);
    CHECK(wintest::contains(messages, v.description + " Version: 3.0.0.6 (release " +
                                          v.productVersion + ")"));
}

TEST_CASE(close_card_resets_nothing_by_default) {
    WinLane lane(kDll, "cpc_close_card");
    auto& sim = lane.sim;
    REQUIRE(lane.open(kPort, "cpc"));
    const auto& api = lane.api();
    const int h = lane.handle;
    sim.clear(kPort);
    CHECK_EQ(api.JT_CloseCard(h), 0);
    CHECK_EQ(api.JT_CloseReader(h), 0);
    const auto recs = sim.waitRecords(kPort, 2, kWaitMs);
    REQUIRE(recs.size() == 2);
    CHECK_EQ(recs[0], std::string("18"));
    CHECK_EQ(recs[1], std::string("08"));
}

TEST_CASE(writes_to_identifier_high_byte_zero_are_refused) {
    WinLane lane(kDll, "cpc_write_refusal");
    auto& sim = lane.sim;
    REQUIRE(lane.open(kPort, "cpc"));
    const auto& api = lane.api();
    const int h = lane.handle;
    sim.clear(kPort);
    unsigned char data[16] = {1, 2, 3};
    unsigned char maid[2] = {0x01, 0x00};
    unsigned char count = 0xEE;
    CHECK_EQ(api.WriteCardFile(h, 0, maid, 0, data, 1, &count), 8);
    CHECK_EQ(api.JT_WriteFile(h, 0x0001, 0, 0, 1, data), -2000);
    CHECK_EQ(api.JT_GetLastError(h), 0);
    // Nothing reached the reader; a write with a high byte goes out.
    unsigned char maid2[2] = {0x01, 0xEF};
    api.WriteCardFile(h, 0, maid2, 0, data, 1, &count);
    const auto recs = sim.waitRecords(kPort, 1, kWaitMs);
    REQUIRE(recs.size() == 1);
    CHECK_EQ(recs[0].substr(0, 10), std::string("140001EF01"));
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

TEST_CASE(pass_card_identity_and_authentication) {
    WinLane lane(kDll, "cpc_auth");
    REQUIRE(writePrivateKeys(lane.dll));
    REQUIRE(lane.open(kPort, "cpc"));
    const auto& api = lane.api();
    const int h = lane.handle;
    int place = 0;
    char serial[9] = {};
    CHECK(api.JT_OpenCard(h, &place, serial) >= 0);
    unsigned char issuer[8] = {}, appNo[8] = {}, b16[1] = {}, b17[4] = {}, b21[4] = {}, sf0[1] = {},
                  sf1[1] = {};
    CHECK_EQ(api.read_cpc_mf(h, issuer, appNo, b16, b17, b21, sf0, sf1), 0);
    const unsigned char expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CHECK(std::memcmp(issuer, expected, 8) == 0);
    CHECK_EQ(api.psamStartUp(h), 0);
    CHECK_EQ(api.card_extend_auth(h), 0);
    CHECK_EQ(api.card_extend_auth2(h), 0);
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

// The key file in the library's directory must be owned by the user or an
// administrator, and grant nobody else any access, through its security
// descriptor; and it must be a file. Each other kind is refused with -1 and
// one trace line naming the file and the reason; nothing reaches the reader.
// Under wine a file's descriptor is made from its Unix owner and mode:
// "others" bits become access for Everyone, group bits and other accounts
// are not shown, a symbolic link is seen as its target. So wine shows the
// rows of Everyone and of another owner, not that of the Users group; links
// are not shown.
TEST_CASE(key_file_must_be_owner_only) {
    WinLane lane(kDll, "cpc_key_rules");
    auto& sim = lane.sim;
    auto& dll = lane.dll;
    dll.writeFile("TOLVCOMM.INI", wintest::ini({"[LOGGING]", "LogToFileOn=YES",
                                                "LogFileName=trace.txt", "LogLevel=1"}));
    REQUIRE(lane.open(kPort, "cpc"));
    const auto& api = lane.api();
    const int h = lane.handle;
    const std::string keys = dll.path("cpckeys.ini");
    struct Row {
        const char* name;
        bool (*make)(DllCase&, const std::string&);
        const char* reason;  // how the trace line's reason begins
    };
    const Row rows[] = {
        {"as_created_in_the_directory",
         [](DllCase& d, const std::string& path) {
             DeleteFileA(path.c_str());
             d.writeFile("cpckeys.ini", wintest::ini({kKeyFile[0], kKeyFile[1], kKeyFile[2]}));
             return true;
         },
         "others may access it ("},
        {"granted_to_everyone",
         [](DllCase& d, const std::string& path) {
             return writePrivateKeys(d) && restrictTo(path, {currentUser(), sidOf("S-1-1-0")});
         },
         "others may access it (S-1-1-0 is granted access; only the owner and administrators "
         "may be)"},
        {"granted_to_the_users_group",
         [](DllCase& d, const std::string& path) {
             return writePrivateKeys(d) && restrictTo(path, {currentUser(), sidOf("S-1-5-32-545")});
         },
         "others may access it ("},
        {"owned_by_another_user",
         [](DllCase& d, const std::string& path) {
             return writePrivateKeys(d) && giveToAnotherUser(path);
         },
         "owned by another user ("},
        {"a_directory",
         [](DllCase&, const std::string& path) {
             DeleteFileA(path.c_str());
             return CreateDirectoryA(path.c_str(), nullptr) != 0;
         },
         "not a regular file"},
    };
    for (const Row& row : rows) {
        std::printf("  row %s\n", row.name);
        if (!row.make(dll, keys)) {
            std::printf("  row %s: cannot be set up here (error %lu), not shown\n", row.name,
                        static_cast<unsigned long>(GetLastError()));
            RemoveDirectoryA(keys.c_str());
            continue;
        }
        sim.clear(kPort);
        CHECK_EQ(api.psamStartUp(h), -1);
        CHECK_EQ(api.card_extend_auth2(h), -1);
        RemoveDirectoryA(keys.c_str());
        const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
        REQUIRE(messages.size() >= 2);
        const std::string& line = messages.back();
        const std::string head = "Handle 1 : key file ";
        const std::string tail = "cpckeys.ini refused: ";
        const size_t at = line.find(tail);
        CHECK(line.compare(0, head.size(), head) == 0);
        CHECK(at != std::string::npos);
        if (at != std::string::npos) {
            const std::string reason = line.substr(at + tail.size());
            CHECK_EQ(reason.compare(0, std::strlen(row.reason), row.reason), 0);
            if (reason.compare(0, std::strlen(row.reason), row.reason) != 0) {
                std::printf("  row %s: %s\n", row.name, line.c_str());
            }
        }
        CHECK_EQ(messages[messages.size() - 2], std::string("Handle 1 : card_extend_auth2"));
        // Nothing was sent: the next request the reader sees is a later one.
        CHECK_EQ(api.JT_LEDDisplay(h, 1, 1, 1), 0);
        const auto recs = sim.waitRecords(kPort, 1, kWaitMs);
        REQUIRE(!recs.empty());
        CHECK_EQ(recs[0], std::string("040707"));
    }
    // Owner-only: taken.
    REQUIRE(writePrivateKeys(dll));
    const int rc = api.psamStartUp(h);
    CHECK_EQ(rc, 0);
    if (rc != 0) {
        std::printf("  %s\n", wintest::traceMessages(dll.readFile("trace.txt")).back().c_str());
    }
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

TEST_CASE(authentication_without_key_file_is_refused) {
    WinLane lane(kDll, "cpc_no_keys");
    REQUIRE(lane.open(kPort, "cpc"));
    const auto& api = lane.api();
    const int h = lane.handle;
    CHECK(api.psamStartUp(h) != 0);
    CHECK(api.card_extend_auth2(h) != 0);
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

}  // namespace

int main(int argc, char** argv) { return wintest::runAll(argc, argv); }

// Reading the CPC keys from the key file and checking their form.
//
// Runs on the caller's thread of the CPC card functions; keeps nothing
// between calls. Where the file is and who may read it is the platform
// layer's business (platform/keyfile.h); this unit names the file and its
// keys, checks the value's form and turns it into bytes.
#include "CpcKeys.h"

#include <cstdio>
#include <cstring>

#include "Common.h"
#include "JTCommonAPI.h"
#include "platform/keyfile.h"

namespace {

constexpr size_t kKeyHexChars = 32;

bool IsKeyText(const char* text) {
    return std::strlen(text) == kKeyHexChars && IsHexText(text, static_cast<int>(kKeyHexChars));
}

}  // namespace

bool CpcReadKey(const char* keyName, BYTE key[16], std::string& problem) {
    // Room for more than a key, so that an over-long value is seen as such.
    TSecret<2 * kKeyHexChars + 1> text;
    char* value = reinterpret_cast<char*>(text.b);
    os::KeyFileOutcome got =
        os::readKeyFileValue(kCpcKeyFile, kCpcKeySection, keyName, value, sizeof text.b);
    switch (got.status) {
        case os::KeyFileStatus::Missing:
            problem = std::string("key file ") + kCpcKeyFile + " not found: no " + keyName;
            return false;
        case os::KeyFileStatus::Refused:
            problem = "key file " + got.path + " refused: " + got.reason;
            return false;
        case os::KeyFileStatus::Found:
            break;
    }
    if (value[0] == '\0') {
        problem =
            "key file " + got.path + " refused: no " + keyName + " in section " + kCpcKeySection;
        return false;
    }
    if (!IsKeyText(value)) {
        problem = "key file " + got.path + " refused: " + keyName + " is not " +
                  std::to_string(kKeyHexChars) + " hexadecimal characters";
        return false;
    }
    AsciiToBin(value, key, static_cast<int>(kKeyHexChars));
    return true;
}

bool lLoadCpcKey(const TApiCall& call, const char* keyName, BYTE key[16]) {
    std::string problem;
    if (CpcReadKey(keyName, key, problem)) return true;
    // The reason names a file: the line is as long as it is.
    call.LogLine(TApiCall::kWholeLine, "%s", problem.c_str());
    return false;
}

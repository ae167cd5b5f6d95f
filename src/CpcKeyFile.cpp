// Reading the CPC keys from the key file and checking their form: the rule
// of the CPC card functions, and of the tool's doctor, which links it to
// check the file the library would read.
//
// Runs on the caller's thread; keeps nothing between calls. Where the file
// is and who may read it is the platform layer's business
// (platform/keyfile.h); this unit names the file and its keys, checks the
// value's form and turns it into bytes.
#include <cstring>

#include "Common.h"
#include "CpcKeys.h"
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
            problem = std::string("key file ") + kCpcKeyFile + " not found (looked for " +
                      os::keyFileSearchText(kCpcKeyFile) + "): no " + keyName;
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

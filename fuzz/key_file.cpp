// Fuzzes the CPC key file "cpckeys.ini": any text, read as the library reads
// it for psamStartUp and card_extend_auth2.
//
// Checked: a value is cut to the caller's buffer, whatever its size, and
// always terminated; a key is accepted only as 32 hexadecimal characters and
// then equals their bytes; a refusal's message never repeats the value.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Common.h"
#include "CpcKeys.h"
#include "platform/keyfile.h"
#include "work_dir.h"

namespace {

bool allHex(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

void checkKey(const char* name) {
    // The whole value, as far as a generous buffer holds it.
    char whole[256];
    os::readKeyFileValue(kCpcKeyFile, kCpcKeySection, name, whole, sizeof whole);
    const size_t wholeLen = strnlen(whole, sizeof whole);
    if (wholeLen >= sizeof whole) std::abort();

    // Small buffers of exactly their size: the value is cut, never overrun.
    for (size_t size = 1; size <= 3; ++size) {
        auto small = std::make_unique<char[]>(size);
        os::readKeyFileValue(kCpcKeyFile, kCpcKeySection, name, small.get(), size);
        if (strnlen(small.get(), size) >= size) std::abort();
        if (std::strncmp(small.get(), whole, size - 1) != 0) std::abort();
    }

    BYTE key[16];
    std::string problem;
    if (CpcReadKey(name, key, problem)) {
        if (wholeLen != 32 || !allHex(whole, 32)) std::abort();
        BYTE want[16];
        AsciiToBin(whole, want, 32);
        if (std::memcmp(key, want, 16) != 0) std::abort();
    } else if (wholeLen >= 8 && allHex(whole, wholeLen) &&
               problem.find(whole) != std::string::npos) {
        std::abort();  // key material in a message that goes to the trace
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tollrdr::fuzz::enterFreshDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tollrdr::fuzz::writeFile(kCpcKeyFile, data, size, 0600);
    checkKey(kCpcStartUpKey);
    checkKey(kCpcRootKey);
    return 0;
}

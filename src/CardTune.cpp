// The card-tuning record and its rules (see CardTune.h). Finding and reading
// the file is the platform unit's part.
#include "CardTune.h"

#include "Common.h"
#include "incl/pxdrp.h"

namespace {

struct CardParm {
    const char* IdString;
    WORD Id;
};

// The reader's card-timing parameters and their tags.
constexpr CardParm cardParm[] = {
    {"REQA", 0x01DF},     {"SELA", 0x02DF},    {"ANTICOL", 0x03DF},  {"HALTA", 0x04DF},
    {"SDELAY", 0x05DF},   {"SSLEEP", 0x06DF},  {"REQ2REQ", 0x01DE},  {"REQ2ACL", 0x02DE},
    {"REQ2SEL", 0x03DE},  {"SEL2SEL", 0x04DE}, {"CASCACL", 0x05DE},  {"ACL2SEL", 0x06DE},
    {"SEL2HLT", 0x07DE},  {"CLRATS", 0x11DF},  {"CLSELECT", 0x12DF}, {"CLEXCHG", 0x13DF},
    {"CLDIRECT", 0x14DF}, {"RAT2REQ", 0x01CC},
};

constexpr WORD kCrcPolynomial = 0x8408;
constexpr int kHeadLen = 3;   // code, length, sub-code
constexpr int kEntryLen = 4;  // tag, value
constexpr int kCheckLen = 2;

// Folds only a to z by hand, so the outcome does not depend on the locale.
bool lEqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char ca = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 'a' + 'A') : *a;
        char cb = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (ca != cb) return false;
    }
    // The loop stops at the first NUL in either text; equal only if both end there, so "SEL" does
    // not match "SELA".
    return *a == *b;
}

}  // namespace

// Must run before the first append: ParamLen starts at 0, and entries would otherwise land where
// the head belongs.
void CardTune::ResetParam() {
    ParamList[0] = pxd::kCardTune;
    ParamList[1] = 0;
    ParamList[2] = pxd::kCardTuneSubCode;
    ParamLen = kHeadLen;
    iniStatus = 1;
}

// Tag 0x01DF with value 5 is stored as DF 01 05 00.
void CardTune::AppendParam(WORD tag, WORD value) {
    // With 62 entries ParamLen is 251, which leaves room for the check bytes within one BYTE
    // (253).
    if ((ParamLen - kHeadLen) / kEntryLen >= kMaxParams) return;
    ParamList[ParamLen++] = static_cast<BYTE>(tag & 0xFF);
    ParamList[ParamLen++] = static_cast<BYTE>(tag >> 8);
    ParamList[ParamLen++] = static_cast<BYTE>(value & 0xFF);
    ParamList[ParamLen++] = static_cast<BYTE>(value >> 8);
}

bool CardTune::LookupTag(const char* name, WORD& tag) {
    for (const CardParm& parm : cardParm) {
        if (lEqualNoCase(parm.IdString, name)) {
            tag = parm.Id;
            return true;
        }
    }
    return false;
}

bool CardTune::AppendNamed(const char* name, const char* valueText) {
    WORD tag = 0;
    if (!LookupTag(name, tag)) return false;
    // The value's leading number modulo 65536 (a saturated number would send
    // FF FF for every value above the range of int).
    AppendParam(tag, static_cast<WORD>(LeadingNumberWrapped(valueText) & 0xFFFF));
    // Status 2 marks a record with a known parameter; ResetParam put it at 1.
    iniStatus = 2;
    return true;
}

void CardTune::lFinishRecord() {
    ParamList[1] = ParamLen;
    AppendCrc16(ParamList + 2, ParamLen - 2);
    ParamLen = static_cast<BYTE>(ParamLen + kCheckLen);
}

WORD CardTune::Crc16(const BYTE* buf, int len) {
    WORD crc = 0x0000;
    for (int i = 0; i < len; ++i) {
        crc = static_cast<WORD>(crc ^ buf[i]);
        for (int bit = 0; bit < 8; ++bit) {
            // The lowest bit is taken before the shift drops it, as the reflected polynomial
            // requires.
            const bool out = (crc & 1) != 0;
            crc = static_cast<WORD>(crc >> 1);
            if (out) crc = static_cast<WORD>(crc ^ kCrcPolynomial);
        }
    }
    return crc;
}

void CardTune::AppendCrc16(BYTE* buf, int len) {
    const WORD crc = Crc16(buf, len);
    buf[len] = static_cast<BYTE>(crc & 0xFF);
    buf[len + 1] = static_cast<BYTE>(crc >> 8);
}

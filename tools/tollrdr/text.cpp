// Text helpers of the tollrdr tool (see text.h).
#include "text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "tollrdr_sim/meanings.h"
#include "tollrdr_sim/number_text.h"
#include "tollrdr_sim/record_text.h"

namespace tollrdr::tool {

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool isHexText(const std::string& text, size_t digits) {
    // With digits at 0 any length but zero will do. Spaces are refused here, unlike in parseHex().
    if (digits > 0 && text.size() != digits) return false;
    if (text.empty()) return false;
    for (char c : text) {
        if (nibble(c) < 0) return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> parseHex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        if (nibble(c) < 0) return std::nullopt;
        digits += c;
    }
    // Counted after the spaces are gone: "0a 1B" has four digits and gives 0A 1B, while "0a1" has
    // three and gives nullopt.
    if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        // The shift binds tighter than the '|': "1B" becomes 1 << 4 | 11, which is 27.
        out.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return out;
}

std::optional<long> parseNumber(const std::string& text, long min, long max) {
    return sim::parseNumber(text, min, max);
}

std::string codeMeaning(int code) {
    const std::string meaning = sim::meanings::interfaceCode(code);
    return meaning.empty() ? "reserved" : meaning;
}

// Returns string literals, so the caller has nothing to free. Types not listed, 5 among them, read
// just "card".
const char* cardTypeName(int type) {
    switch (type) {
        case 0:
            return "processor card without either card file";
        case 1:
            return "M1 card";
        case 2:
            return "pass card (CPC)";
        case 3:
            return "processor card of the first kind";
        case 4:
            return "processor card of the second kind";
        case 6:
            return "M1 card (reader answered 199)";
        default:
            return "card";
    }
}

int requestCodeOfCall(const std::string& call) { return sim::meanings::requestOfCall(call); }

std::string rawCodeMeaning(int code, int requestCode) {
    if (const std::string link = sim::meanings::linkCode(code); !link.empty()) return link;
    if (code == -1000) return "handle not open";
    if (code <= 0 || code >= 256) return codeMeaning(code);
    const std::string meaning = sim::meanings::readerCode(requestCode, code);
    return meaning.empty() ? "the reader's return code" : "the reader's return code: " + meaning;
}

std::string isoStamp(const std::string& s) {
    if (s.size() < 8 || s[2] != '/' || s[5] != '/') return s;
    for (size_t i : {0, 1, 3, 4, 6, 7}) {
        if (s[i] < '0' || s[i] > '9') return s;
    }
    return "20" + s.substr(6, 2) + "-" + s.substr(3, 2) + "-" + s.substr(0, 2) + s.substr(8);
}

std::string statusWordText(int sw) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(sw & 0xFFFF));
    const std::string meaning = sim::meanings::statusWord(static_cast<uint16_t>(sw));
    return meaning.empty() ? std::string(hex) : std::string(hex) + " " + meaning;
}

}  // namespace tollrdr::tool

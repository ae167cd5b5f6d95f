// Text helpers of the tollrdr tool (see text.h).
#include "text.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tollrdr::tool {

std::string gbkToUtf8(const std::string& gbk) {
    iconv_t cd = ::iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
    std::string in = gbk;
    std::string out(in.size() * 4 + 4, '\0');
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    const size_t rc = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    out.resize(out.size() - outLeft);
    if (rc == static_cast<size_t>(-1) && inLeft > 0) out += '?';
    return out;
}

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool isHexText(const std::string& text, size_t digits) {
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
    if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return out;
}

std::optional<long> parseNumber(const std::string& text, long min, long max) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) return std::nullopt;
    return v;
}

std::string codeMeaning(int code) {
    switch (code) {
        case 0:
            return "success";
        case -1:
            return "no card";
        case -2:
            return "opening the card failed";
        case -3:
            return "closing the card failed";
        case -100:
            return "device does not respond";
        case -1000:
            return "bad argument or handle not open";
        case -1001:
            return "device occupied";
        case -1002:
            return "device open failed";
        case -1003:
            return "red LED setting wrong";
        case -1004:
            return "green LED setting wrong";
        case -1005:
            return "blue LED setting wrong";
        case -2000:
            return "other error";
        default:
            return "reserved";
    }
}

std::string rawCodeMeaning(int code) {
    if (code == 252) return "no response from the reader in time";
    if (code == 253) return "link to the reader not connected";
    if (code == -1000) return "handle not open";
    if (code > 0 && code < 256) return "the reader's return code";
    return codeMeaning(code);
}

}  // namespace tollrdr::tool

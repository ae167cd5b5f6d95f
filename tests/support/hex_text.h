// Bytes as hex text and back, and the request records tests build most: one
// copy for the unit, integration and Windows tests (header only, no
// platform calls, so the cross build's test programs use it too).
//
// Threads: any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tollrdr::testsupport {

// Upper-case hex digits, two per byte, `separator` between bytes.
inline std::string hexText(const uint8_t* data, size_t n, const char* separator = "") {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) out += separator;
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

template <class Container>
std::string hexText(const Container& bytes, const char* separator = "") {
    return hexText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), separator);
}

// The bytes of a hex text; characters that are not hex digits (spaces) are
// skipped, and a last lone digit is dropped.
inline std::vector<uint8_t> hexBytes(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        const int v = nibble(c);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// The request record 0x56 that selects a file by identifier, as the library
// sends it: 56 07 00 A4 00 00 02 hi lo.
inline std::vector<uint8_t> selectRequest(uint16_t fileId) {
    return {0x56,
            0x07,
            0x00,
            0xA4,
            0x00,
            0x00,
            0x02,
            static_cast<uint8_t>(fileId >> 8),
            static_cast<uint8_t>(fileId & 0xFF)};
}

}  // namespace tollrdr::testsupport

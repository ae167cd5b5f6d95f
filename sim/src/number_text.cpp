// Command-line numbers (see number_text.h).
#include "tollrdr_sim/number_text.h"

#include <limits>

namespace tollrdr::sim {

namespace {
// A digit too large for the base gives -1, so 'a' is refused in decimal.
int digitValue(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}
}  // namespace

// Accepts decimal or 0x-prefixed hex up to and including max. Empty text, signs and spaces are
// refused, and so is a bare "0x", which stays decimal and fails at the x.
std::optional<uint64_t> parseUnsigned(const std::string& text, uint64_t max) {
    unsigned base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int d = digitValue(text[i], base);
        if (d < 0) return std::nullopt;
        const auto digit = static_cast<uint64_t>(d);
        // Tested before multiplying, so value cannot overflow. With max 255 and value 25, digit 5
        // passes (250 / 10 = 25) but 6 fails (249 / 10 = 24).
        if (digit > max || value > (max - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::optional<long> parseNumber(const std::string& text, long min, long max) {
    if (min > max) return std::nullopt;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        // With min 0 even "-0" is refused.
        if (min >= 0) return std::nullopt;
        // The magnitude of min, computed without overflowing for LONG_MIN.
        const uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
        const auto v = parseUnsigned(text.substr(1), limit);
        if (!v) return std::nullopt;
        // The magnitude of LONG_MIN does not fit in a long, so that case returns min without the
        // cast.
        const long value = *v == limit ? min : -static_cast<long>(*v);
        if (value > max) return std::nullopt;
        return value;
    }
    // A negative max would turn into a huge unsigned bound in the cast below.
    if (max < 0) return std::nullopt;
    const auto v = parseUnsigned(text, static_cast<uint64_t>(max));
    if (!v || static_cast<long>(*v) < min) return std::nullopt;
    return static_cast<long>(*v);
}

}  // namespace tollrdr::sim

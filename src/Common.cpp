// Hex text, byte order and number helpers (see Common.h).
#include "Common.h"

#include <climits>

namespace {

unsigned char NibbleValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return 0;
}

struct SpeedCode {
    int baud;
    int code;
};

// Linux termios codes: B1200 .. B19200 are 9 .. 14, B38400 is 15, the higher
// rates carry the CBAUDEX bit (010000).
constexpr SpeedCode kSpeedTable[] = {
    {1200, 9},   {1800, 10},    {2400, 11},     {4800, 12},     {9600, 13},
    {19200, 14}, {57600, 4097}, {115200, 4098}, {230400, 4099},
};
constexpr int kDefaultSpeedCode = 15;  // B38400

}  // namespace

char HexChar(unsigned char x) {
    return x < 10 ? static_cast<char>('0' + x) : static_cast<char>('A' + x - 10);
}

unsigned char* AsciiToBin(const char* buffer, unsigned char* bin, int buffSize) {
    for (int i = 0; i < buffSize; i += 2) {
        unsigned char high = NibbleValue(buffer[i]);
        if (i + 1 < buffSize) {
            bin[i / 2] = static_cast<unsigned char>((high << 4) | NibbleValue(buffer[i + 1]));
        } else {
            bin[i / 2] = high;  // odd count: the last digit is a low nibble
        }
    }
    return bin;
}

bool IsHexText(const char* text, int len) {
    if (len < 0) return false;
    for (int i = 0; i < len; ++i) {
        const char c = text[i];  // a NUL ends the text and fails here
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

char* BinToAscii(char* buffer, const unsigned char* bin, int binSize) {
    int out = 0;
    for (int i = 0; i < binSize; ++i) {
        buffer[out++] = HexChar(static_cast<unsigned char>(bin[i] >> 4));
        buffer[out++] = HexChar(static_cast<unsigned char>(bin[i] & 0x0F));
    }
    buffer[out] = '\0';
    return buffer;
}

// Records are laid over the wire bytes and their numbers converted with a
// plain byte swap, which is right on little-endian machines only (x86, arm64,
// armhf); a big-endian build would decode every number wrongly, so it stops.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "SwapShort/SwapLong convert wire order on little-endian machines only");
#endif

unsigned short SwapShort(unsigned short value) {
    return static_cast<unsigned short>((value >> 8) | (value << 8));
}

unsigned int SwapLong(unsigned int value) {
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
           (value << 24);
}

namespace {

// The leading number's sign and the first of its digits (white space
// skipped, an optional sign taken).
const char* lNumberDigits(const char* p, bool& negative) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    return p;
}

}  // namespace

int LeadingNumber(const char* text) {
    if (text == nullptr) return 0;
    bool negative = false;
    const char* p = lNumberDigits(text, negative);
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - '0');
        ++p;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

unsigned int LeadingNumberWrapped(const char* text) {
    if (text == nullptr) return 0;
    bool negative = false;
    const char* p = lNumberDigits(text, negative);
    // Unsigned arithmetic wraps modulo 2^32 at every step, so the result is
    // the number modulo 2^32 however long it is.
    unsigned int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<unsigned int>(*p - '0');
    return negative ? 0u - value : value;
}

int BaudOfSpeedCode(int code) {
    for (const SpeedCode& entry : kSpeedTable) {
        if (entry.code == code) return entry.baud;
    }
    return 38400;
}

int BaudRateID(const char* baud) {
    int rate = LeadingNumber(baud);
    for (const SpeedCode& entry : kSpeedTable) {
        if (entry.baud == rate) return entry.code;
    }
    return kDefaultSpeedCode;
}

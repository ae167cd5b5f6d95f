// The ISO 7816-4 bytes the simulated cards and SAMs share: instruction
// codes, status words and the checks of a command's length fields, so that
// every card model answers a malformed command with the same status word.
//
// Internal to the simulator library. Pure constants and functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tollrdr_sim/card.h"

namespace tollrdr::sim::iso {

inline constexpr uint8_t kClaIso = 0x00;
inline constexpr uint8_t kClaProprietary = 0x80;

inline constexpr uint8_t kInsSelect = 0xA4;
inline constexpr uint8_t kInsReadBinary = 0xB0;
inline constexpr uint8_t kInsUpdateBinary = 0xD6;
inline constexpr uint8_t kInsGetChallenge = 0x84;
inline constexpr uint8_t kInsExternalAuth = 0x82;

inline constexpr uint16_t kSwOk = 0x9000;
inline constexpr uint16_t kSwEndOfFile = 0x6282;
inline constexpr uint16_t kSwAuthFailed = 0x6300;
inline constexpr uint16_t kSwWrongLength = 0x6700;
inline constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kSwConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kSwNoCurrentEf = 0x6986;
inline constexpr uint16_t kSwFileNotFound = 0x6A82;
inline constexpr uint16_t kSwNotEnoughSpace = 0x6A84;
inline constexpr uint16_t kSwWrongP1P2 = 0x6A86;
inline constexpr uint16_t kSwKeyNotFound = 0x6A88;
inline constexpr uint16_t kSwOffsetOutside = 0x6B00;
inline constexpr uint16_t kSwInsNotSupported = 0x6D00;
inline constexpr uint16_t kSwClaNotSupported = 0x6E00;

// The two bytes at `at`, most significant first (a file identifier).
inline uint16_t wordAt(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// A command of at least a header whose Lc is `n` and which carries exactly
// that many data bytes (and no Le).
inline bool hasData(const Bytes& command, size_t n) {
    return command[4] == n && command.size() == 5 + n;
}

}  // namespace tollrdr::sim::iso

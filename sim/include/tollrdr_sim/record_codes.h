// The codes of the reader's records: the request codes (byte 0 of a request
// and of its response) and the return codes the reader model gives of its
// own (byte 1 of a response; see reader_model.h for when). Every part of the
// simulator names a record by these, so a code is written down once.
//
// Threads: constants only.
#pragma once

#include <cstdint>

namespace tollrdr::sim {

namespace request {
inline constexpr uint8_t kOpenReader = 0x01;
inline constexpr uint8_t kReaderInfo = 0x02;
inline constexpr uint8_t kWriteControl = 0x04;
inline constexpr uint8_t kWriteBlinkControl = 0x05;
inline constexpr uint8_t kCloseReader = 0x08;
inline constexpr uint8_t kOpenCardPlain = 0x11;
inline constexpr uint8_t kReadCardFile = 0x13;
inline constexpr uint8_t kWriteCardFile = 0x14;
inline constexpr uint8_t kCloseCard = 0x18;
inline constexpr uint8_t kOpenCardExtended = 0x28;
inline constexpr uint8_t kSetCardMode = 0x2A;
inline constexpr uint8_t kNoResponse = 0x2C;
inline constexpr uint8_t kExchangePro = 0x56;
inline constexpr uint8_t kResetRf = 0x61;
inline constexpr uint8_t kSelectUnit = 0x62;
inline constexpr uint8_t kScanUnits = 0x63;
inline constexpr uint8_t kOpenCardM1 = 0x90;
inline constexpr uint8_t kReadBlock = 0x91;
inline constexpr uint8_t kWriteBlock = 0x92;
inline constexpr uint8_t kCardTune = 0x9C;
inline constexpr uint8_t kLongExchangePro = 0xA5;
inline constexpr uint8_t kExchangeSam = 0xA6;
inline constexpr uint8_t kSamReset = 0xA7;
}  // namespace request

namespace rc {
inline constexpr uint8_t kOk = 0x00;
inline constexpr uint8_t kFailure = 0x01;
inline constexpr uint8_t kBadLength = 0x02;
inline constexpr uint8_t kNoCard = 0x03;
inline constexpr uint8_t kNoSam = 0xC0;
inline constexpr uint8_t kNotOpen = 0xFF;
}  // namespace rc

}  // namespace tollrdr::sim

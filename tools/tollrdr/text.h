// Text helpers of the tollrdr tool: the library's GBK texts for a UTF-8
// terminal, reading hex text and numbers, and the interface codes' meanings
// in English. (Bytes are written as hex text with sim::hexText.)
//
// Threads: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tollrdr::tool {

// The GBK bytes (as JT_GetStatusMsg gives them) as UTF-8, converted with
// iconv. Bytes that do not convert (a text cut in the middle of a character)
// end the text with "?".
std::string gbkToUtf8(const std::string& gbk);

// "0a1B" -> {0x0A, 0x1B}; nullopt unless the text is an even number of hex
// digits (spaces are allowed between bytes).
std::optional<std::vector<uint8_t>> parseHex(const std::string& text);
// Only hex digits, and exactly `digits` of them when digits > 0.
bool isHexText(const std::string& text, size_t digits = 0);

// A decimal (leading zeros allowed, never octal) or 0x-prefixed number
// that fits in [min, max]: the rule of both programs (tollrdr_sim/number_text.h).
std::optional<long> parseNumber(const std::string& text, long min, long max);

// English meaning of an interface code ("no card", "other error", ...).
// These meanings come from the one table of meanings (tollrdr_sim/meanings.h).
std::string codeMeaning(int code);
// What a raw code seen through JT_GetLastError stands for: the link's own
// codes, a reader's return code in words where the project knows it for the
// request (requestCode, -1 when unknown), or an interface code's meaning.
std::string rawCodeMeaning(int code, int requestCode = -1);
// The tool's one time format, "2027-01-04 07:46:10.364", of a trace's time
// stamp ("04/01/27 07:46:10.364"); a stamp of another form as it is.
std::string isoStamp(const std::string& traceStamp);

// A status word in hex with its meaning: "6A82 file not found" (the hex
// alone for one without a meaning).
std::string statusWordText(int sw);
// What a card type of JT_OpenCard is ("M1 card", ...).
const char* cardTypeName(int type);
// The request code a JT_ call sends ("JT_ReadBlock" -> 0x91), or -1.
int requestCodeOfCall(const std::string& call);

}  // namespace tollrdr::tool

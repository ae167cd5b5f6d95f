// Numbers as people type them on the command lines of tollrdr and
// tollrdr-sim: decimal, leading zeros allowed ("017" is seventeen, as the
// block numbers of a dump are written), hexadecimal only with "0x" or "0X".
// Octal is never guessed: a block number copied from a dump must not pick a
// different block.
//
// Threads: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tollrdr::sim {

// A number in [0, max]; nullopt for anything else (empty text, a sign,
// spaces, trailing characters, a value out of range).
std::optional<uint64_t> parseUnsigned(const std::string& text, uint64_t max);

// A number in [min, max], with an optional leading '-'.
std::optional<long> parseNumber(const std::string& text, long min, long max);

}  // namespace tollrdr::sim

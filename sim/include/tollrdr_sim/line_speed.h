// The line speeds a serial port can be set to (the POSIX termios speeds),
// by their baud rates, for a reader that listens at one speed only
// (Simulator::setReaderBaud) and for the program's options.
//
// Threads: pure functions over a constant table, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tollrdr::sim {

// Whether a port can be set to this rate (50 to 4000000 baud).
bool isLineSpeed(uint32_t baud);
// "50, 75, 110, ..., 4000000": the rates isLineSpeed accepts.
std::string lineSpeedList();
// The baud rate of a termios speed code (the speed_t of cfgetospeed), or
// nullopt for a code that names none (B0 among them).
std::optional<uint32_t> baudOfSpeedCode(unsigned long code);

}  // namespace tollrdr::sim

// Build facts of the Windows builds that shared code asks for (see
// platform/posix/build_traits.h for the Linux side).
#pragma once

// The Windows builds refuse a card-file write whose identifier has a high
// byte of 0: nothing is sent and the write reports 8.
inline constexpr bool kRefuseWriteHighByteZero = true;

// The serial port opens at the first of the engine's automatic line
// settings when it has any, else at its own.
inline constexpr bool kPortOpensAtFirstAlternative = true;

// The link client's code for a serial port that cannot be opened at all:
// the port failure code (-1001 from JT_OpenReader), as for an occupied one.
inline constexpr int kMissingPortCode = 254;

// Device names are the same device in any case ("com3" is COM3).
inline constexpr bool kPortNamesIgnoreCase = true;

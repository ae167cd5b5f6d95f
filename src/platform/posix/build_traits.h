// Build facts of the Linux builds that shared code asks for. The Windows
// builds have their own copy (platform/win32/build_traits.h); CMake puts the
// platform's directory on the include path, so a plain
// #include "build_traits.h" picks the right one.
#pragma once

// Whether the card-file writes refuse an identifier whose high byte is 0
// (they are sent as they are on Linux).
inline constexpr bool kRefuseWriteHighByteZero = false;

// The serial port opens at the engine's own line settings; the automatic
// line settings are used only by the later switches.
inline constexpr bool kPortOpensAtFirstAlternative = false;

// The link client's code for a serial device that cannot be opened at all:
// the code of a link that does not come up (-2000 from JT_OpenReader).
inline constexpr int kMissingPortCode = 253;

// Device names are compared as they are.
inline constexpr bool kPortNamesIgnoreCase = false;

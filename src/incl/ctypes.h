// Basic byte and word types used throughout the library, the same on every
// platform the library is built for.
#pragma once

#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef int BOOL;
#if defined(_WIN32)
// Spelled exactly as <windows.h> spells them (same sizes on i386), so the
// Windows units can include both headers.
typedef unsigned long DWORD;
typedef long LRESULT;
#else
typedef uint32_t DWORD;
typedef int32_t LRESULT;
#endif

// Basic byte and word types used throughout the library, the same on every
// platform the library is built for.
#pragma once

#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int BOOL;
typedef int32_t LRESULT;

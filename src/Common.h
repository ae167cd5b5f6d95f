// Hex text, byte order and number helpers shared by the API units and the
// protocol engine. Pure functions over their arguments; any thread.
#pragma once

// One nibble (0..15) as an upper-case hexadecimal digit.
char HexChar(unsigned char x);

// Converts exactly buffSize characters of hexadecimal text into
// (buffSize + 1) / 2 bytes. Characters that are not hex digits count as 0; an
// odd last character fills the low nibble of one more byte. Returns bin.
unsigned char* AsciiToBin(const char* buffer, unsigned char* bin, int buffSize);

// True when the first len characters of text are all hexadecimal digits (in
// either case), with no NUL among them: the text AsciiToBin converts
// exactly. The check every interface makes before it converts a caller's
// text, since AsciiToBin itself takes any character.
bool IsHexText(const char* text, int len);

// Writes binSize bytes as 2 * binSize upper-case hex digits and a NUL.
// Returns buffer.
char* BinToAscii(char* buffer, const unsigned char* bin, int binSize);

unsigned short SwapShort(unsigned short value);
unsigned int SwapLong(unsigned int value);

// The number a text begins with: leading white space skipped, an optional
// sign, then decimal digits up to the first other character; 0 when there
// are no digits ("115200,N,8,1" gives 115200, "ttyS1" gives 0). Saturates at
// the limits of int.
int LeadingNumber(const char* text);

// The same number modulo 2^32, a negative one as its two's complement:
// what a field of up to 32 bits receives, whatever the number of digits
// ("3000000000" gives 3000000000, "4294967297" gives 1, "-1" 0xFFFFFFFF).
unsigned int LeadingNumberWrapped(const char* text);

// The termios speed code of the line speed a text begins with (1200 .. 230400
// baud); every other speed, 38400 included, gives the 38400 code (15). The
// codes are Linux's B... values, so the table reads the same on every build.
int BaudRateID(const char* baud);
// The line speed in baud of a code BaudRateID gives.
int BaudOfSpeedCode(int code);

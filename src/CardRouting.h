// How the reader API reaches card opening and closing, and tells of reader
// opens and closes.
//
// JT_OpenCard and JT_CloseCard call RouteOpenCard / RouteCloseCard instead
// of lOpenCard / lCloseCard, and JT_OpenReader / JT_CloseReader call
// NoteReaderOpened / NoteReaderClosed after a reader opened or its link
// closed. The Windows build of the CPC variant implements them in
// CryptoModule.cpp, where an outside module "CryptoDLL.dll" may take card
// opening and closing over and is told of reader opens and closes; every
// other build implements them in CardRouting.cpp as the plain steps. CMake
// compiles exactly one of the two units, so the API units never ask which
// build they are in.
//
// Threads: any caller thread; several at once.
#pragma once

#include "incl/ctypes.h"

class TApiCall;

// Bytes of the serial buffer RouteOpenCard fills, and the most of them that
// become the card number text (which the caller's 9-byte buffer holds).
constexpr int kRouteSerialBufSize = 16;
constexpr int kRouteSerialMaxLen = 4;

// Load hook of the Windows builds: the library's own module handle. Nothing
// runs before it that needs the routing.
void CardRoutingStartUp(void* hModule);

// The card type (0 or more) or a negative code; on success *piSerialLen
// (0 to kRouteSerialMaxLen) serial bytes are in pSerial
// (kRouteSerialBufSize bytes).
int RouteOpenCard(const TApiCall& call, BYTE* pSerial, int* piSerialLen);
// The exchange code of the card close (JT_CloseCard maps it).
int RouteCloseCard(const TApiCall& call);

// After JT_OpenReader opened the reader on nHandle / after JT_CloseReader
// closed the link of nHandle.
void NoteReaderOpened(int nHandle, const char* sParas1);
void NoteReaderClosed(int nHandle);

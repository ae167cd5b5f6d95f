// The frame transmitter: encodes one frame (STX, stuffed LEN, CTRL, DATA and
// checksum, ETX) and writes it to the engine's serial port in one write, then
// traces it. Called only by handlers of the link state machine, that is with
// the engine's protoMutex held, so frames never interleave on the wire.
#pragma once

#include "../incl/ctypes.h"
#include "siosys.h"

constexpr int TX_FRAMEBUF = 2048;  // more than the longest frame (516 bytes)

// Sends one frame with `len` (0..254) payload bytes; data may be null when
// len is 0.
void SerialSend(TKMTCustomProtocol* KMTPObj, BYTE control, WORD len, const BYTE* data);

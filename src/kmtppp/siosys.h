// Types every layer of the serial link protocol shares: the framing bytes,
// the link-change causes and the callback through which the link state
// machine reports them to its engine.
#pragma once

#include "../incl/ctypes.h"

class TKMTCustomProtocol;

// Framing bytes on the wire.
constexpr BYTE SIO_STX = 0x02;
constexpr BYTE SIO_ETX = 0x03;
constexpr BYTE SIO_DLE = 0x10;

// Causes of a link change.
constexpr int CAUSE_LINKUP = 0;       // link established
constexpr int CAUSE_READERRESET = 1;  // the reader sent a reset request while connected
constexpr int CAUSE_LINKLOST = 2;     // not connected: starting, restarting or lost

// Called by the link state machine, with the engine's protoMutex held, for
// every link change. It must not call back into the state machine.
typedef void (*LINKCHANGECALLBACK)(TKMTCustomProtocol* KMTPObj, int Cause);

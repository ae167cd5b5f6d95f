// The frame receiver: a byte-driven state machine that recovers frames from
// the incoming byte stream and hands each well-formed one to the link state
// machine as TOK_SERIAL_RX. Its state lives in the engine object and is used
// only by the engine's receive thread, so it needs no lock. Malformed input
// is dropped silently; the link's retransmission recovers it.
#pragma once

#include "../incl/ctypes.h"
#include "siosys.h"

// The handler for the next received byte.
typedef void (*RSTATE)(TKMTCustomProtocol* KMTPObj, BYTE c);

// Feeds one received byte; a nonzero error (line error) resets the receiver
// and drops the byte.
void SIO_RxInterrupt(TKMTCustomProtocol* KMTPObj, BYTE character, int error);

// Initial state (start-up, connection loss). Callable from any thread: the
// receive thread applies it before the next byte it feeds, so the receiver's
// fields stay the receive thread's own.
void ReceiverInit(TKMTCustomProtocol* KMTPObj);
// Back to hunting for STX (after every frame and every framing error).
void ResetReceiveSM(TKMTCustomProtocol* KMTPObj);

void RstateStx(TKMTCustomProtocol* KMTPObj, BYTE c);
void RstateLen(TKMTCustomProtocol* KMTPObj, BYTE c);
void RstateDat(TKMTCustomProtocol* KMTPObj, BYTE c);
void RstateChs(TKMTCustomProtocol* KMTPObj, BYTE c);
void RstateEtx(TKMTCustomProtocol* KMTPObj, BYTE c);

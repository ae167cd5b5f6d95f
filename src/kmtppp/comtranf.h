// The packet service the facade uses: refuses packets while the link is
// down (with a trace line) and otherwise passes them to the state machine.
// PXDTransmit runs on the caller's thread, PXDReceive on the delivery thread.
#pragma once

#include "../incl/ctypes.h"
#include "siosys.h"

// 1 queued, 0 refused (link down, queue full, bad length).
int PXDTransmit(TKMTCustomProtocol* KMTPObj, const BYTE* Data, int DataLength);
// The packets of one chained record, all queued (1) or none (0).
int PXDTransmitAll(TKMTCustomProtocol* KMTPObj, const BYTE* const* Packets, const int* Lengths,
                   int Count);
// Length of the packet taken into Data (room for 254 bytes), 0 when none.
int PXDReceive(TKMTCustomProtocol* KMTPObj, BYTE* Data);

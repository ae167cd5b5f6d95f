// The packet service the facade uses: refuses packets while the link is
// down (with a trace line) and otherwise passes them to the state machine.
// PXDTransmit runs on the caller's thread, PXDReceive on the delivery thread.
#pragma once

#include "../incl/ctypes.h"
#include "siosys.h"

// 1 queued, 0 refused (link down, queue full, bad length).
int PXDTransmit(TKMTCustomProtocol* KMTPObj, const BYTE* Data, int DataLength);
// Length of the packet taken into Data (room for 254 bytes), 0 when none.
int PXDReceive(TKMTCustomProtocol* KMTPObj, BYTE* Data);

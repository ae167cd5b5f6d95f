// The packet service between the facade and the state machine (see
// comtranf.h).
#include "comtranf.h"

#include "kmtprotocol.h"
#include "vprotocol.h"

int PXDTransmit(TKMTCustomProtocol* KMTPObj, const BYTE* Data, int DataLength) {
    // Read once into a local, so the value tested is also the value traced, even if another thread
    // changes ComStat in between.
    WORD status = KMTPObj->ComStat.load();
    if (status != CAUSE_LINKUP) {
        KMTPObj->LogComm.TraceEvent("Bad Comms Status: %d in PXDTransmit", status);
        return 0;
    }
    return TransmitPacket(KMTPObj, Data, DataLength);
}

int PXDReceive(TKMTCustomProtocol* KMTPObj, BYTE* Data) {
    WORD status = KMTPObj->ComStat.load();
    if (status != CAUSE_LINKUP) {
        KMTPObj->LogComm.TraceEvent("Bad Comms Status: %d in PXDReceive", status);
        // The same 0 as when no packet is waiting, so only the trace tells the two apart; Data is
        // left untouched.
        return 0;
    }
    return ReceivePacket(KMTPObj, Data);
}

// The packet service between the facade and the state machine (see
// comtranf.h).
#include "comtranf.h"

#include "kmtprotocol.h"
#include "vprotocol.h"

namespace {

bool lLinkUpToSend(TKMTCustomProtocol* KMTPObj) {
    WORD status = KMTPObj->ComStat.load();
    if (status == CAUSE_LINKUP) return true;
    KMTPObj->LogComm.TraceEvent("Bad Comms Status: %d in PXDTransmit", status);
    return false;
}

}  // namespace

int PXDTransmit(TKMTCustomProtocol* KMTPObj, const BYTE* Data, int DataLength) {
    if (!lLinkUpToSend(KMTPObj)) return 0;
    return TransmitPacket(KMTPObj, Data, DataLength);
}

int PXDTransmitAll(TKMTCustomProtocol* KMTPObj, const BYTE* const* Packets, const int* Lengths,
                   int Count) {
    if (!lLinkUpToSend(KMTPObj)) return 0;
    return TransmitPackets(KMTPObj, Packets, Lengths, Count);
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

// The frame receiver (see rxstate.h). Runs only on the engine's receive
// thread; constant work per byte, no allocation.
#include "rxstate.h"

#include "kmtprotocol.h"
#include "vprotocol.h"

namespace {

bool IsFramingByte(BYTE c) { return c == SIO_STX || c == SIO_ETX || c == SIO_DLE; }

// The stuffing check in front of LEN, DATA and CHS: true when the byte was
// consumed (a DLE, or a framing error that reset the receiver), false when
// it is a value for the current state.
bool ReceiveDle(TKMTCustomProtocol* KMTPObj, BYTE c) {
    if (KMTPObj->rdle) {
        if (IsFramingByte(c)) {
            KMTPObj->rdle = 0;
            return false;
        }
        ResetReceiveSM(KMTPObj);
        return true;
    }
    if (c == SIO_STX || c == SIO_ETX) {
        ResetReceiveSM(KMTPObj);
        return true;
    }
    if (c == SIO_DLE) {
        KMTPObj->rdle = 1;
        return true;
    }
    return false;
}

}  // namespace

void ReceiverInit(TKMTCustomProtocol* KMTPObj) {
    // A connection loss found by the timer thread must not write the
    // receiver's fields under the receive thread's feet.
    KMTPObj->rxInitPending.store(true, std::memory_order_release);
}

void ResetReceiveSM(TKMTCustomProtocol* KMTPObj) {
    KMTPObj->rstate = RstateStx;
    KMTPObj->rdle = 0;
}

void SIO_RxInterrupt(TKMTCustomProtocol* KMTPObj, BYTE character, int error) {
    if (KMTPObj->rxInitPending.load(std::memory_order_relaxed) &&
        KMTPObj->rxInitPending.exchange(false, std::memory_order_acquire)) {
        ResetReceiveSM(KMTPObj);
    }
    if (error != 0) {
        ResetReceiveSM(KMTPObj);
        return;
    }
    KMTPObj->rstate(KMTPObj, character);
}

// Hunting for a frame start. A DLE-prefixed STX is not a start.
void RstateStx(TKMTCustomProtocol* KMTPObj, BYTE c) {
    if (KMTPObj->rdle) {
        KMTPObj->rdle = 0;
        return;
    }
    if (c == SIO_DLE) {
        KMTPObj->rdle = 1;
    } else if (c == SIO_STX) {
        KMTPObj->rstate = RstateLen;
    }
}

void RstateLen(TKMTCustomProtocol* KMTPObj, BYTE c) {
    if (ReceiveDle(KMTPObj, c)) return;
    if (c == 0) {
        ResetReceiveSM(KMTPObj);
        return;
    }
    KMTPObj->reccnt = c;
    KMTPObj->reclen = 0;
    KMTPObj->reccks = 0;
    KMTPObj->rstate = RstateDat;
}

void RstateDat(TKMTCustomProtocol* KMTPObj, BYTE c) {
    if (ReceiveDle(KMTPObj, c)) return;
    KMTPObj->reccks = static_cast<BYTE>(KMTPObj->reccks + c);
    // LEN is at most 255, so reclen never passes the 256-byte recdat.
    KMTPObj->recdat[KMTPObj->reclen++] = c;
    if (--KMTPObj->reccnt == 0) KMTPObj->rstate = RstateChs;
}

void RstateChs(TKMTCustomProtocol* KMTPObj, BYTE c) {
    if (ReceiveDle(KMTPObj, c)) return;
    if (c != KMTPObj->reccks) {
        ResetReceiveSM(KMTPObj);
        return;
    }
    KMTPObj->LogComm.EndRecvPak(true);
    KMTPObj->rstate = RstateEtx;
}

void RstateEtx(TKMTCustomProtocol* KMTPObj, BYTE c) {
    if (c == SIO_ETX) {
        ProtocolRxFrame(KMTPObj, KMTPObj->reclen, KMTPObj->recdat);
        ResetReceiveSM(KMTPObj);
        return;
    }
    ResetReceiveSM(KMTPObj);
    if (c == SIO_DLE) KMTPObj->rdle = 1;  // the byte after it is skipped
}

// The frame transmitter (see txstate.h). Builds the frame in a local buffer
// and writes it with a single port write; no allocation.
#include "txstate.h"

#include "Secret.h"
#include "kmtprotocol.h"
#include "vcomport.h"

namespace {

void PutStuffed(BYTE* frame, int& n, BYTE b) {
    if (b == SIO_STX || b == SIO_ETX || b == SIO_DLE) frame[n++] = SIO_DLE;
    frame[n++] = b;
}

}  // namespace

void SerialSend(TKMTCustomProtocol* KMTPObj, BYTE control, WORD len, const BYTE* data) {
    try {
        BYTE frame[TX_FRAMEBUF];
        int n = 0;
        if (len > 254) len = 254;  // callers never pass more; keep the frame well-formed
        frame[n++] = SIO_STX;
        PutStuffed(frame, n, static_cast<BYTE>(len + 1));
        PutStuffed(frame, n, control);
        KMTPObj->txchs = control;
        for (WORD i = 0; i < len; ++i) {
            KMTPObj->txchs = static_cast<BYTE>(KMTPObj->txchs + data[i]);
            PutStuffed(frame, n, data[i]);
        }
        PutStuffed(frame, n, KMTPObj->txchs);
        frame[n++] = SIO_ETX;
        KMTPObj->ComPort->Write(frame, n);
        KMTPObj->LogComm.SendTracePacket(frame, n, true);
        SecureWipe(frame, static_cast<size_t>(n));  // may carry a key (Secret.h)
    } catch (...) {
        // A failed write or trace costs this frame only; the link's
        // retransmission covers it.
    }
}

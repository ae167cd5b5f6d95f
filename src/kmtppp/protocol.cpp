// The link state machine (see vprotocol.h): StateReset, StateSync and
// StateConnected with the handlers of the connected state, the buffer pool
// and its three queues. Every handler runs with the engine's protoMutex held;
// the buffer lists are changed under buffMutex inside it.
#include <cstring>

#include "Secret.h"
#include "kmtprotocol.h"
#include "rxstate.h"
#include "timer.h"
#include "txstate.h"
#include "vcomport.h"
#include "vprotocol.h"

namespace {

void SendControl(TKMTCustomProtocol* KMTPObj, BYTE control) {
    SerialSend(KMTPObj, control, 0, nullptr);
}

void ReportLinkChange(TKMTCustomProtocol* KMTPObj, int cause) {
    if (KMTPObj->callbck != nullptr) KMTPObj->callbck(KMTPObj, cause);
}

// While no answer comes, every 5th reset time-out moves to the next of the
// alternative line settings (wrapping to the first).
void AutoBaudStep(TKMTCustomProtocol* KMTPObj) {
    if (!KMTPObj->AutoBaud || KMTPObj->CommsSettings.empty()) return;
    if (++KMTPObj->TOCount <= PROT_BAUDSTEP) return;
    KMTPObj->TOCount = 0;
    KMTPObj->cPos = (KMTPObj->cPos + 1) % KMTPObj->CommsSettings.size();
    if (KMTPObj->ComPort->ChangeBaud(KMTPObj->CommsSettings[KMTPObj->cPos]) == 0) {
        KMTPObj->NoteSpeedTried();
    }
}

void SendLastb(TKMTCustomProtocol* KMTPObj) {
    SerialSend(KMTPObj, static_cast<BYTE>(KMTPObj->tx_seq), KMTPObj->lastb->len,
               KMTPObj->lastb->data);
    KMTPObj->timer = TimerArm(KMTPObj, PROT_LINKTIME);
    KMTPObj->enq_fl = 0;
    KMTPObj->enq_ct = 0;
}

void ConnectedUserData(TKMTCustomProtocol* KMTPObj) {
    if (KMTPObj->lastb != nullptr) return;  // one frame outstanding at a time
    KMTPObj->lastb = NextBuffer(KMTPObj, &KMTPObj->txqueue);
    if (KMTPObj->lastb != nullptr) SendLastb(KMTPObj);
}

void ConnectedTimeout(TKMTCustomProtocol* KMTPObj, WORD id) {
    if (id != KMTPObj->timer) return;
    if (KMTPObj->enq_ct == PROT_ENQLIMIT) {
        ConnectionDown(KMTPObj, CAUSE_LINKLOST);
    } else {
        SendControl(KMTPObj, CTRL_ENQ);
        KMTPObj->enq_fl = 1;
        KMTPObj->enq_ct++;
    }
    KMTPObj->timer = TimerArm(KMTPObj, PROT_LINKTIME);
}

void ConnectedRxDat(TKMTCustomProtocol* KMTPObj, WORD len, const BYTE* data) {
    WORD s = data[0] & 1;
    if (s == KMTPObj->rx_seq || KMTPObj->atuser > PROT_ATUSER_RX) return;
    BUFFER* b = NextBuffer(KMTPObj, &KMTPObj->freebuf);
    if (b == nullptr) return;  // dropped unacknowledged: the reader sends it again
    b->len = static_cast<WORD>(len - 1);
    memcpy(b->data, data + 1, b->len);
    AppendBuffer(KMTPObj, &KMTPObj->rxqueue, b);
    KMTPObj->atuser++;
    KMTPObj->rx_seq = s;
    SendControl(KMTPObj, static_cast<BYTE>(CTRL_ACK | s));
    KMTPObj->SEM_RecvPacket.post();
}

void ConnectedRxAck(TKMTCustomProtocol* KMTPObj, const BYTE* data) {
    WORD s = data[0] & 1;
    if (s == KMTPObj->tx_seq) {
        TimerDisarm(KMTPObj, KMTPObj->timer);
        KMTPObj->timer = 0;
        if (KMTPObj->lastb != nullptr) {
            // A request may carry a key (Secret.h): cleared before reuse.
            SecureWipe(KMTPObj->lastb->data, KMTPObj->lastb->len);
            AppendBuffer(KMTPObj, &KMTPObj->freebuf, KMTPObj->lastb);
            KMTPObj->atuser--;
        }
        KMTPObj->tx_seq ^= 1;
        KMTPObj->lastb = NextBuffer(KMTPObj, &KMTPObj->txqueue);
        if (KMTPObj->lastb != nullptr) SendLastb(KMTPObj);
    } else if (KMTPObj->enq_fl && KMTPObj->lastb != nullptr) {
        // The answer to our enquiry: the outstanding frame did not arrive.
        TimerDisarm(KMTPObj, KMTPObj->timer);
        SendLastb(KMTPObj);
    }
}

void ConnectedRxEnq(TKMTCustomProtocol* KMTPObj) {
    SendControl(KMTPObj, static_cast<BYTE>(CTRL_ACK | KMTPObj->rx_seq));
}

void ConnectedRxCtr(TKMTCustomProtocol* KMTPObj, const BYTE* data) {
    if ((data[0] & 1) == 0) ConnectionDown(KMTPObj, CAUSE_READERRESET);
}

// The machine back at the start of the handshake (both inits).
void RestartMachine(TKMTCustomProtocol* KMTPObj) {
    QueueInit(KMTPObj);
    // QueueInit put every buffer back on the free list, the unacknowledged
    // one included: forget it, so no state ever points at a free buffer.
    KMTPObj->lastb = nullptr;
    KMTPObj->enq_fl = 0;
    KMTPObj->enq_ct = 0;
    KMTPObj->state = StateReset;
    KMTPObj->tx_seq = 0;
    KMTPObj->rx_seq = 1;
    KMTPObj->atuser = PROT_ATUSER_DOWN;
    ReceiverInit(KMTPObj);
}

}  // namespace

void ProtocolInit(TKMTCustomProtocol* KMTPObj, LINKCHANGECALLBACK callback) {
    os::Lock hold(KMTPObj->protoMutex);
    KMTPObj->SEM_inited = true;
    KMTPObj->ComStat = CAUSE_LINKLOST;
    KMTPObj->TOCount = 0;
    KMTPObj->callbck = callback;
    RestartMachine(KMTPObj);
    KMTPObj->timer = TimerArm(KMTPObj, PROT_LINKTIME);
    SIO_Init(KMTPObj);
}

void Protocol2Init(TKMTCustomProtocol* KMTPObj) {
    KMTPObj->ComStat = CAUSE_LINKLOST;
    // Reported on the connecting thread, before the machine restarts.
    ReportLinkChange(KMTPObj, CAUSE_LINKLOST);
    os::Lock hold(KMTPObj->protoMutex);
    RestartMachine(KMTPObj);
    SIO_Init(KMTPObj);
    KMTPObj->timer = TimerArm(KMTPObj, PROT_LINKTIME);
}

void ProtocolSM(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data) {
    os::Lock hold(KMTPObj->protoMutex);
    if (KMTPObj->state != nullptr) KMTPObj->state(KMTPObj, event, len, data);
}

void ProtocolRxFrame(TKMTCustomProtocol* KMTPObj, WORD len, const BYTE* data) {
    os::Lock hold(KMTPObj->protoMutex);
    // Compared under the lock the speed step runs under: a step either came
    // before this test or waits for the frame to be handled. A reset answer
    // the reader sent at the old speed must not bring the link up at the
    // new one, where the reader hears nothing the library sends.
    if (KMTPObj->rxEpoch != KMTPObj->ComPort->SpeedEpoch()) {
        KMTPObj->LogComm.TraceEvent(
            "Frame dropped: it arrived before the line speed changed to %d baud on %s",
            KMTPObj->ComPort->Baud(), KMTPObj->ComPort->Path().c_str());
        return;
    }
    if (KMTPObj->state != nullptr) KMTPObj->state(KMTPObj, TOK_SERIAL_RX, len, data);
}

namespace {

// One packet into the transmit queue and the TOK_PROT_TX step (protoMutex
// held): 1 queued, 0 refused.
int QueuePacket(TKMTCustomProtocol* KMTPObj, const BYTE* buffer, int len) {
    if (KMTPObj->atuser > PROT_ATUSER_TX) return 0;
    BUFFER* b = NextBuffer(KMTPObj, &KMTPObj->freebuf);
    if (b == nullptr) return 0;
    b->len = static_cast<WORD>(len);
    memcpy(b->data, buffer, static_cast<size_t>(len));
    AppendBuffer(KMTPObj, &KMTPObj->txqueue, b);
    if (KMTPObj->state != nullptr) KMTPObj->state(KMTPObj, TOK_PROT_TX, 0, nullptr);
    KMTPObj->atuser++;
    return 1;
}

// Buffers left on the free list (protoMutex held).
int FreeBuffers(TKMTCustomProtocol* KMTPObj) {
    os::Lock hold(KMTPObj->buffMutex);
    int n = 0;
    for (const BUFFER* b = KMTPObj->freebuf.head; b != nullptr; b = b->next) ++n;
    return n;
}

}  // namespace

int TransmitPacket(TKMTCustomProtocol* KMTPObj, const BYTE* buffer, int len) {
    if (len <= 0 || len > PROT_MAXPACKET) return 0;
    os::Lock hold(KMTPObj->protoMutex);
    return QueuePacket(KMTPObj, buffer, len);
}

int TransmitPackets(TKMTCustomProtocol* KMTPObj, const BYTE* const* packets, const int* lens,
                    int count) {
    if (count <= 0) return 0;
    for (int i = 0; i < count; ++i) {
        if (lens[i] <= 0 || lens[i] > PROT_MAXPACKET) return 0;
    }
    os::Lock hold(KMTPObj->protoMutex);
    // Every packet must pass the same test TransmitPacket applies, the
    // last one with all the others already counted.
    if (KMTPObj->atuser + count - 1 > PROT_ATUSER_TX || FreeBuffers(KMTPObj) < count) return 0;
    for (int i = 0; i < count; ++i) QueuePacket(KMTPObj, packets[i], lens[i]);
    return 1;
}

int ReceivePacket(TKMTCustomProtocol* KMTPObj, BYTE* buffer) {
    os::Lock hold(KMTPObj->protoMutex);
    BUFFER* b = NextBuffer(KMTPObj, &KMTPObj->rxqueue);
    if (b == nullptr) return 0;
    int len = b->len;
    memcpy(buffer, b->data, b->len);
    AppendBuffer(KMTPObj, &KMTPObj->freebuf, b);
    KMTPObj->atuser--;
    return len;
}

BUFFER* NextBuffer(TKMTCustomProtocol* KMTPObj, LIST* list) {
    os::Lock hold(KMTPObj->buffMutex);
    BUFFER* b = list->head;
    if (b != nullptr) {
        list->head = b->next;
        if (list->head == nullptr) list->tail = nullptr;
        b->next = nullptr;
    }
    return b;
}

void AppendBuffer(TKMTCustomProtocol* KMTPObj, LIST* list, BUFFER* b) {
    os::Lock hold(KMTPObj->buffMutex);
    b->next = nullptr;
    if (list->tail == nullptr) {
        list->head = b;
    } else {
        list->tail->next = b;
    }
    list->tail = b;
}

void QueueInit(TKMTCustomProtocol* KMTPObj) {
    {
        os::Lock hold(KMTPObj->buffMutex);
        KMTPObj->freebuf = LIST{nullptr, nullptr};
        KMTPObj->txqueue = LIST{nullptr, nullptr};
        KMTPObj->rxqueue = LIST{nullptr, nullptr};
    }
    for (BUFFER& b : KMTPObj->buffers) {
        // Requests never acknowledged may carry keys (Secret.h).
        SecureWipe(b.data, sizeof b.data);
        AppendBuffer(KMTPObj, &KMTPObj->freebuf, &b);
    }
}

void ConnectionUp(TKMTCustomProtocol* KMTPObj) {
    KMTPObj->LogComm.TraceEvent("Link up at %d baud on %s", KMTPObj->ComPort->Baud(),
                                KMTPObj->ComPort->Path().c_str());
    KMTPObj->SpeedsTried.clear();
    KMTPObj->timer = 0;
    KMTPObj->rx_seq = 1;
    KMTPObj->tx_seq = 0;
    KMTPObj->lastb = nullptr;
    KMTPObj->enq_fl = 0;
    KMTPObj->enq_ct = 0;
    KMTPObj->atuser = 0;
    QueueInit(KMTPObj);
    KMTPObj->ComStat = CAUSE_LINKUP;
    ReportLinkChange(KMTPObj, CAUSE_LINKUP);
}

void ConnectionDown(TKMTCustomProtocol* KMTPObj, int cause) {
    if (KMTPObj->timer != 0) TimerDisarm(KMTPObj, KMTPObj->timer);
    KMTPObj->ComStat = static_cast<WORD>(cause);
    ReportLinkChange(KMTPObj, cause);
    ReceiverInit(KMTPObj);
    KMTPObj->state = StateReset;
    KMTPObj->timer = TimerArm(KMTPObj, PROT_LINKTIME);
    KMTPObj->atuser = PROT_ATUSER_DOWN;
    KMTPObj->lastb = nullptr;
    QueueInit(KMTPObj);
}

void StateReset(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data) {
    if (event == TOK_TIMER_EXP) {
        if (len != KMTPObj->timer) return;
        AutoBaudStep(KMTPObj);
        SendControl(KMTPObj, CTRL_RESETREQ);
        KMTPObj->timer = TimerArm(KMTPObj, PROT_LINKTIME);
        return;
    }
    if (event != TOK_SERIAL_RX || len == 0 || (data[0] & CTRL_CLASS) != CTRL_CTR) return;
    if ((data[0] & 1) == 0) {
        SendControl(KMTPObj, CTRL_RESETANS);
        TimerDisarm(KMTPObj, KMTPObj->timer);
        KMTPObj->timer = TimerArm(KMTPObj, PROT_LINKTIME);
        KMTPObj->state = StateSync;
    } else {
        // Up before the acknowledgement goes out: the reader counts the link
        // up once it has that ACK, and a call made from then on must find the
        // link up here too (it queues behind this handler, so its frame
        // still follows the ACK on the wire).
        TimerDisarm(KMTPObj, KMTPObj->timer);
        KMTPObj->state = StateConnected;
        ConnectionUp(KMTPObj);
        SendControl(KMTPObj, static_cast<BYTE>(CTRL_ACK | 1));
    }
}

void StateSync(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data) {
    if (event == TOK_TIMER_EXP) {
        if (len != KMTPObj->timer) return;
        KMTPObj->timer = TimerArm(KMTPObj, PROT_LINKTIME);
        KMTPObj->state = StateReset;
        return;
    }
    if (event != TOK_SERIAL_RX || len == 0) return;
    if ((data[0] & CTRL_CLASS) == CTRL_ACK && (data[0] & 1) == 1) {
        TimerDisarm(KMTPObj, KMTPObj->timer);
        KMTPObj->state = StateConnected;
        ConnectionUp(KMTPObj);
    } else if ((data[0] & CTRL_CLASS) == CTRL_CTR && (data[0] & 1) == 0) {
        TimerDisarm(KMTPObj, KMTPObj->timer);
        SendControl(KMTPObj, CTRL_RESETANS);
        KMTPObj->timer = TimerArm(KMTPObj, PROT_LINKTIME);
    }
}

void StateConnected(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data) {
    switch (event) {
        case TOK_PROT_TX:
            ConnectedUserData(KMTPObj);
            return;
        case TOK_TIMER_EXP:
            ConnectedTimeout(KMTPObj, len);
            return;
        case TOK_SERIAL_RX:
            break;
    }
    if (len == 0) return;
    switch (data[0] & CTRL_CLASS) {
        case CTRL_DAT:
            ConnectedRxDat(KMTPObj, len, data);
            break;
        case CTRL_ACK:
            ConnectedRxAck(KMTPObj, data);
            break;
        case CTRL_ENQ:
            ConnectedRxEnq(KMTPObj);
            break;
        default:
            ConnectedRxCtr(KMTPObj, data);
            break;
    }
}

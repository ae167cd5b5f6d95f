// The link state machine: reset handshake, one-bit sequence numbers,
// acknowledgements, enquiries, retransmission and link loss, over the frames
// of the codec (rxstate/txstate). Its state lives in the engine object
// (TKMTCustomProtocol); these free functions operate on it.
//
// Every entry runs under the engine's protoMutex: ProtocolSM for the three
// events (caller thread for TOK_PROT_TX through TransmitPacket, timer thread
// for TOK_TIMER_EXP, receive thread for TOK_SERIAL_RX), TransmitPacket on
// the caller's thread and ReceivePacket on the delivery thread.
#pragma once

#include "../incl/ctypes.h"
#include "siosys.h"

constexpr int PROT_NBUFFERS = 32;     // buffer pool
constexpr int PROT_BUFSIZE = 256;     // data bytes of one buffer
constexpr int PROT_MAXPACKET = 254;   // payload bytes of one data frame
constexpr int PROT_LINKTIME = 200;    // ms, every link time-out
constexpr int PROT_ENQLIMIT = 20;     // unanswered enquiries before the link is lost
constexpr int PROT_BAUDSTEP = 4;      // reset time-outs before the next line setting
constexpr int PROT_ATUSER_TX = 28;    // above this, TransmitPacket refuses
constexpr int PROT_ATUSER_RX = 30;    // above this, received data frames are dropped
constexpr int PROT_ATUSER_DOWN = 31;  // value while not connected

// Control byte: class in the two top bits, bit 0 sequence number or sub-type.
constexpr BYTE CTRL_CLASS = 0xC0;
constexpr BYTE CTRL_DAT = 0x00;
constexpr BYTE CTRL_ACK = 0x40;
constexpr BYTE CTRL_ENQ = 0x80;
constexpr BYTE CTRL_CTR = 0xC0;
constexpr BYTE CTRL_RESETREQ = 0xC0;
constexpr BYTE CTRL_RESETANS = 0xC1;

struct BUFFER {
    BUFFER* next;
    WORD len;
    BYTE data[PROT_BUFSIZE];
};

struct LIST {
    BUFFER* head;
    BUFFER* tail;
};

enum EVENT {
    TOK_PROT_TX = 0,    // a user packet was queued
    TOK_TIMER_EXP = 1,  // the link timer ran out; len is its id
    TOK_SERIAL_RX = 2,  // a frame arrived; data is CTRL followed by the payload
};

// A state of the machine: handles one event.
typedef void (*STATEHANDLER)(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data);

// First start on an engine: the machine in StateReset with its timer
// running, then the serial port opened.
void ProtocolInit(TKMTCustomProtocol* KMTPObj, LINKCHANGECALLBACK callback);
// Restart after a disconnect (reports cause 2 first).
void Protocol2Init(TKMTCustomProtocol* KMTPObj);
// The one entry of the three events: takes protoMutex and runs the state.
void ProtocolSM(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data);
// A frame from the receiver (receive thread): TOK_SERIAL_RX through the same
// lock, unless the line speed changed after its bytes were read
// (rxEpoch): then it is dropped, with a trace line.
void ProtocolRxFrame(TKMTCustomProtocol* KMTPObj, WORD len, const BYTE* data);

// Queues one user packet of 1..254 bytes: 1 queued, 0 refused.
int TransmitPacket(TKMTCustomProtocol* KMTPObj, const BYTE* buffer, int len);
// Queues count packets in one step, all of them or none: 1 queued, 0
// refused (a chain cut in the middle would leave its first parts at the
// reader, to be joined to the next request's last packet).
int TransmitPackets(TKMTCustomProtocol* KMTPObj, const BYTE* const* packets, const int* lens,
                    int count);
// Takes the oldest received packet into buffer (room for 254 bytes):
// its length, 0 when none.
int ReceivePacket(TKMTCustomProtocol* KMTPObj, BYTE* buffer);

BUFFER* NextBuffer(TKMTCustomProtocol* KMTPObj, LIST* list);
void AppendBuffer(TKMTCustomProtocol* KMTPObj, LIST* list, BUFFER* b);
void QueueInit(TKMTCustomProtocol* KMTPObj);

void ConnectionUp(TKMTCustomProtocol* KMTPObj);
void ConnectionDown(TKMTCustomProtocol* KMTPObj, int cause);

void StateReset(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data);
void StateSync(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data);
void StateConnected(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data);

// The request and response records exchanged with the reader.
//
// Q... records are requests, S... records responses. Byte 0 of every record
// is the request code, byte 1 of every response the reader's return code.
// The structs are packed to the wire layout, so a record can be built or
// read in place in a byte buffer. Numbers of two and four bytes travel most
// significant byte first (SwapShort / SwapLong) unless a field says
// otherwise. What is sent is a record's wire length (the ...Len constants
// below, or the length field plus the head), never sizeof: several structs
// carry a 100-byte data field that the length field governs, up to the
// 8192-byte exchange buffers.
//
// Names under namespace pxd are the request codes, wire lengths and response
// sizes shared by every unit that talks to the reader, and TExchange, the
// one way a request is built: the record typed in place at offset 0 of the
// call's request buffer.
//
// Every record a unit builds or reads is here; a record marked "wire
// documentation" is built or read byte by byte elsewhere (its unit says
// where) and kept for its layout.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include "../Codes.h"
#include "ctypes.h"

namespace pxd {

// Size of the request and response buffers of one exchange.
constexpr int kExchangeBufSize = 8192;
// Every request waits this long for its response.
constexpr int kTimeOutMs = 3000;

// Request codes.
constexpr BYTE kOpenReader = 0x01;
constexpr BYTE kReaderInfo = 0x02;
constexpr BYTE kWriteControl = 0x04;
constexpr BYTE kWriteBlinkControl = 0x05;
constexpr BYTE kCloseReader = 0x08;
constexpr BYTE kOpenCardPlain = 0x11;
constexpr BYTE kReadCardFile = 0x13;
constexpr BYTE kWriteCardFile = 0x14;
constexpr BYTE kCloseCard = 0x18;
constexpr BYTE kOpenCardEx = 0x28;
constexpr BYTE kSetCardMode = 0x2A;
constexpr BYTE kExchangePro = 0x56;
constexpr BYTE kResetRF = 0x61;
constexpr BYTE kRWUnitSelect = 0x62;
constexpr BYTE kRWUnitScan = 0x63;
constexpr BYTE kOpenCardM1 = 0x90;
constexpr BYTE kTstReadBlock = 0x91;
constexpr BYTE kTstWriteBlock = 0x92;
constexpr BYTE kCardTune = 0x9C;
constexpr BYTE kLExchangePro = 0xA5;
constexpr BYTE kExchangeLSam = 0xA6;
constexpr BYTE kSamReset = 0xA7;

// Sub-code of the card-tuning record.
constexpr BYTE kCardTuneSubCode = 0x99;

// Wire lengths of the fixed-size requests.
constexpr short kOpenReaderLen = 6;
constexpr short kCodeOnlyLen = 1;  // requests of the code alone
constexpr short kWriteControlLen = 3;
constexpr short kWriteBlinkControlLen = 3;
constexpr short kReadCardFileLen = 5;
constexpr short kSetCardModeLen = 3;
constexpr short kRWUnitSelLen = 2;
constexpr short kTstReadBlockLen = 9;
constexpr short kTstWriteBlockLen = 25;
constexpr short kSamResetLen = 2;
// Heads before the APDU bytes of the variable-length requests.
constexpr short kExchangeProHead = 2;   // code, length
constexpr short kLExchangeProHead = 4;  // code, filler, length (2)
constexpr short kExchangeLSamHead = 4;  // code, slot, length (2)
constexpr short kWriteCardFileHead = 5;

// Bytes every response carries: the code and the return code.
constexpr int kRespHeadLen = 2;

// The exchange code of a response too short for what a caller reads
// (Codes.h keeps the reason apart from the link client's time-out).
constexpr int kIncompleteResponse = code::kResponseTooShort;

}  // namespace pxd

#pragma pack(push, 1)

// ---- Reader ----

typedef struct {
    BYTE Request;   // 0x01
    BYTE Reserved;  // 0
    DWORD Time;     // always 0
} QOPENREADER;

// The requests of the code alone: 0x02 reader information, 0x08 close
// reader, 0x11 / 0x28 / 0x90 open card, 0x18 close card, 0x61 RF reset.
typedef struct {
    BYTE Request;
} QCODEONLY;

// The head of every response; the whole of the answers to 0x01, 0x04, 0x05,
// 0x08, 0x18, 0x2A, 0x61, 0x62, 0x63 and 0x92.
typedef struct {
    BYTE Request;
    BYTE ReturnCode;
} SRESPHEAD;

typedef struct {
    BYTE Request;  // 0x02
    BYTE ReturnCode;
    BYTE HardwareId[6];
    // NUL-padded text: characters 0..3 name the device, 5.. the version.
    char SoftwareVersion[16];
    BYTE BackupBattery[2];
    BYTE Memory[2];
} SREADERINFO;

typedef struct {
    BYTE Request;  // 0x2A
    BYTE CardMode;
    BYTE Sec1stSAM;
} QSETCARDMODE;

// Wire documentation (CardTune.cpp builds it byte by byte). The card-tuning
// record: head, then 4-byte entries (tag and value, each
// least significant byte first), then the two check bytes (low first).
typedef struct {
    BYTE Request;  // 0x9C
    BYTE Length;   // 3 + 4 * entries: the record without the check bytes
    BYTE SubCode;  // 0x99
    BYTE Entries[1];
} QCARDTUNE;

// ---- Device ----

typedef struct {
    BYTE Request;        // 0x04
    BYTE DeviceMap;      // bit 0 red, bit 1 green, bit 2 blue
    BYTE DeviceControl;  // same bits: 1 on, 0 off
} QWRITECONTROL;

typedef struct {
    BYTE Request;    // 0x05
    BYTE DeviceMap;  // bits 0..2 the LEDs, bit 3 the buzzer
    BYTE Duration;
} QWRITEBLINKCONTROL;

typedef struct {
    BYTE Request;  // 0x62 unit to use (0 = scanned group), 0x63 scan mask
    BYTE RWUnitSel;
} QRWUNITSEL;

// ---- Card ----

typedef struct {
    BYTE Request;
    BYTE ReturnCode;
    BYTE CardSerial[4];  // kept byte for byte in wire order
} SOPENCARD;

typedef struct {
    BYTE Request;  // 0x28
    BYTE ReturnCode;
    WORD CardClass;    // most significant byte first
    DWORD CardSerial;  // most significant byte first
} SOPENCARDEX;

typedef struct {
    BYTE Request;  // 0x56
    BYTE Length;
    BYTE APDUBuff[100];
} QEXCHANGEPRO;

typedef struct {
    BYTE Request;
    BYTE ReturnCode;
    WORD PROStatus;  // SW1 then SW2
    BYTE ReturnLen;  // the reply data are not read: a selection needs the status
    BYTE PROData[100];
} SEXCHANGEPRO;

typedef struct {
    BYTE Request;  // 0xA5
    BYTE Filler;   // 0
    WORD Length;   // most significant byte first
    BYTE APDUBuff[100];
} QLEXCHANGEPRO;

typedef struct {
    BYTE Request;
    BYTE ReturnCode;
    WORD PROStatus;  // SW1 then SW2, whatever the return code
    WORD ReturnLen;  // most significant byte first
    BYTE PROData[100];
} SLEXCHANGEPRO;

// M1 variant.
typedef struct {
    BYTE Request;  // 0x91
    BYTE BlockNo;
    BYTE AccessKey[6];
    BYTE KeyType;  // 0x00 key A, 0x40 key B
} QTSTREADBLOCK;

typedef struct {
    BYTE Request;
    BYTE ReturnCode;
    BYTE DataBlock[16];
} STSTREADBLOCK;

typedef struct {
    BYTE Request;  // 0x92
    BYTE BlockNo;
    BYTE AccessKey[6];
    BYTE KeyType;
    BYTE DataBlock[16];
} QTSTWRITEBLOCK;

// CPC variant: the reader's own file requests. The file identifier record
// goes as stored; a numeric identifier least significant byte first.
typedef struct {
    BYTE Id[2];
} MAID;

typedef struct {
    BYTE Request;  // 0x13
    BYTE Position;
    MAID FileId;
    BYTE BlockCount;  // 16-byte blocks, at most 15
} QREADCARDFILE;

typedef struct {
    BYTE Request;
    BYTE ReturnCode;
    BYTE Reserved[3];
    BYTE BlockCount;
    BYTE Data[240];
} SREADCARDFILE;

typedef struct {
    BYTE Request;  // 0x14
    BYTE Position;
    MAID FileId;
    BYTE BlockCount;
    BYTE Data[240];
} QWRITECARDFILE;

typedef struct {
    BYTE Request;
    BYTE ReturnCode;
    BYTE Reserved[3];
    BYTE BlockCount;  // blocks written
} SWRITECARDFILE;

// ---- SAM ----

typedef struct {
    BYTE Request;  // 0xA7
    BYTE Socket;   // mapped socket number minus 1
} QSAMRESET;

// Wire documentation: only the return code of a SAM reset is read.
typedef struct {
    BYTE Request;
    BYTE ReturnCode;
    BYTE AtrLen;
    BYTE Atr[20];
} SSAMRESET;

typedef struct {
    BYTE Request;  // 0xA6
    BYTE Slot;     // mapped socket number minus 1
    WORD Length;   // most significant byte first
    BYTE APDUBuff[100];
} QEXCHANGELSAM;

// The SAM's answer has the layout of the card's: PROStatus the SAM's status
// word, PROData the SAM's reply data.
typedef SLEXCHANGEPRO SEXCHANGELSAM;

#pragma pack(pop)

namespace pxd {

// Bytes a response must carry for the fields a caller reads.
constexpr int kReaderInfoVersionEnd = offsetof(SREADERINFO, BackupBattery);  // 24
constexpr int kOpenCardRespLen = sizeof(SOPENCARD);                          // 6
constexpr int kOpenCardExRespLen = sizeof(SOPENCARDEX);                      // 8
constexpr int kExchangeProStatusEnd = offsetof(SEXCHANGEPRO, ReturnLen);     // 4
constexpr int kLExchangeProStatusEnd = offsetof(SLEXCHANGEPRO, ReturnLen);   // 4
constexpr int kLExchangeProDataAt = offsetof(SLEXCHANGEPRO, PROData);        // 6
constexpr int kReadCardFileDataAt = offsetof(SREADCARDFILE, Data);           // 6
constexpr int kTstReadBlockRespLen = sizeof(STSTREADBLOCK);                  // 18

static_assert(sizeof(QOPENREADER) == kOpenReaderLen, "open-reader record layout");
static_assert(sizeof(SREADERINFO) == 28, "reader-information record layout");
static_assert(sizeof(QTSTREADBLOCK) == kTstReadBlockLen, "block read record layout");
static_assert(sizeof(QTSTWRITEBLOCK) == kTstWriteBlockLen, "block write record layout");
static_assert(sizeof(SSAMRESET) == 23, "SAM reset record layout");
static_assert(kLExchangeProDataAt == kLExchangeProHead + 2, "long exchange layout");
static_assert(sizeof(QEXCHANGELSAM) == sizeof(QLEXCHANGEPRO) &&
                  offsetof(QEXCHANGELSAM, APDUBuff) == kExchangeLSamHead &&
                  kExchangeLSamHead == kLExchangeProHead,
              "one layout for both long exchanges");
static_assert(sizeof(SRESPHEAD) == kRespHeadLen, "response head layout");

// The two exchange buffers one call owns for its duration: the request
// record is built at offset 0 of APIRequQ, the response record is delivered
// into APIRespQ. Held on the heap, so that calls nest (a reader open inside
// a card open) without 16 KiB of stack each.
class TExchange {
    struct Buffers {
        BYTE request[kExchangeBufSize];
        BYTE response[kExchangeBufSize];
    };
    std::unique_ptr<Buffers> buffers_{new Buffers};

public:
    BYTE* const APIRequQ = buffers_->request;
    BYTE* const APIRespQ = buffers_->response;

    // The request record, its code set; the other fields are the caller's.
    template <class Record>
    Record& Request(BYTE requestCode) {
        Record& record = lAt<Record>(APIRequQ);
        record.Request = requestCode;
        return record;
    }
    // The response record as delivered.
    template <class Record>
    const Record& Response() const {
        return lAt<Record>(APIRespQ);
    }

private:
    template <class Record>
    static Record& lAt(BYTE* buffer) {
        static_assert(std::is_trivially_copyable<Record>::value && alignof(Record) == 1,
                      "a packed wire record");
        static_assert(sizeof(Record) <= kExchangeBufSize, "a record the buffer holds");
        return *reinterpret_cast<Record*>(buffer);
    }
};

}  // namespace pxd

// The JT_ functions common to both variants: the call frame, the error codes
// and their texts, the reader session and device commands, and the card and
// SAM commands; and the shared steps the variant units use (JTCommonAPI.h).
//
// Every export is a thin Guarded() call around an internal function that
// writes its trace line "Handle %d : ...", builds one request record (or a
// short fixed sequence), exchanges it through the registry, records a
// failure as the handle's last error and returns an interface code. The
// variants differ only where kCpcVariant is asked. Everything runs on the
// caller's thread; the only process-wide state is the current read/write
// unit and scan mask, kept in atomics.
#include "JTCommonAPI.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ApiGuard.h"
#include "CardRouting.h"
#include "Common.h"
#include "Vlink.h"
#include "incl/pxdrp.h"
#include "variant.h"

// The build's version number, reported by JT_GetVersion. The Windows builds
// set theirs (the file version of their version resource).
#ifndef TOLLRDR_FILE_VERSION
#define TOLLRDR_FILE_VERSION "4.0.0.4"
#endif

namespace {

// Interface codes.
constexpr int kOk = 0;
constexpr int kNoCard = -1;
constexpr int kDeviceNoResponse = -100;
constexpr int kBadArgument = -1000;
constexpr int kDeviceOccupied = -1001;
constexpr int kRedLedWrong = -1003;
constexpr int kGreenLedWrong = -1004;
constexpr int kBlueLedWrong = -1005;
constexpr int kOtherError = -2000;

// The interface codes and their texts (GBK); the last text stands for every
// other code.
constexpr int ErrList[] = {0, -1, -2, -3, -100, -1000, -1001, -1002, -1003, -1004, -1005, -2000};
constexpr const char* sErrList[] = {
    "\xd5\xfd\xb3\xa3",                                          // normal
    "\xce\xde\xbf\xa8",                                          // no card
    "\xb4\xf2\xbf\xaa\xbf\xa8\xc6\xac\xca\xa7\xb0\xdc",          // opening the card failed
    "\xb9\xd8\xb1\xd5\xbf\xa8\xc6\xac\xca\xa7\xb0\xdc",          // closing the card failed
    "\xc9\xe8\xb1\xb8\xce\xde\xcf\xec\xd3\xa6",                  // device does not respond
    "\xb4\xab\xc8\xeb\xb2\xce\xca\xfd\xb4\xed\xce\xf3",          // bad argument
    "\xc9\xe8\xb1\xb8\xb1\xbb\xd5\xbc\xd3\xc3",                  // device occupied
    "\xc9\xe8\xb1\xb8\xb4\xf2\xbf\xaa\xca\xa7\xb0\xdc",          // device open failed
    "\xba\xec\xc9\xab\xb5\xc6\xc9\xe8\xd6\xc3\xb4\xed\xce\xf3",  // red LED setting wrong
    "\xc2\xcc\xc9\xab\xb5\xc6\xc9\xe8\xd6\xc3\xb4\xed\xce\xf3",  // green LED setting wrong
    "\xc0\xb6\xc9\xab\xb5\xc6\xc9\xe8\xd6\xc3\xb4\xed\xce\xf3",  // blue LED setting wrong
    "\xc6\xe4\xcb\xfb\xb4\xed\xce\xf3",                          // other error
    "\xd4\xa4\xc1\xf4",                                          // reserved
};
constexpr int kErrCount = sizeof ErrList / sizeof ErrList[0];
static_assert(sizeof sErrList / sizeof sErrList[0] == kErrCount + 1,
              "one text per code, and one more");

// The registry's code for a port that cannot be opened.
constexpr int kPortBusy = -254;

// Reader return codes the API interprets.
constexpr int kRcNoCard = 3;
constexpr int kRcExOpenRefused = 25;
constexpr int kRcNoSam = 192;
constexpr int kRcSamNoAnswer = 193;
constexpr int kRcProcessorCard = 197;
constexpr int kRcM1Other = 199;
constexpr int kRcNotOpened = 255;

// The reader forgot it was opened: open it again and repeat the open-card
// request, at most this many times.
constexpr int kMaxReopenPasses = 3;

// Card types.
constexpr int kCardM1 = 1;
constexpr int kCardCpc = 2;
constexpr int kCardCpuFirst = 3;
constexpr int kCardCpuSecond = 4;
constexpr int kCardM1Other = 6;
constexpr int kCardUntyped = 0;

// Files that tell the kinds of processor card apart.
constexpr WORD kFileMF = 0x3F00;
constexpr WORD kFileDF01 = 0xDF01;
constexpr WORD kFileEF06 = 0xEF06;
constexpr WORD kFile1001 = 0x1001;

constexpr int kSerialLen = 4;
constexpr int kCommandBufSize = 2048;  // command bytes of one APDU
constexpr int kMaxCommandText = 2 * kCommandBufSize;
constexpr int kReplyBufSize = 8192;  // reply data and status word
constexpr int kStatusLen = 2;
constexpr int kMaxSocket = 256;  // SAM requests carry socket - 1 in one byte

// LED values and device bits.
constexpr BYTE kLedOn = 1;
constexpr BYTE kLedOff = 2;
constexpr BYTE kLedFlash = 3;
constexpr BYTE kRedBit = 0x01;
constexpr BYTE kGreenBit = 0x02;
constexpr BYTE kBlueBit = 0x04;
constexpr BYTE kBuzzerBit = 0x08;
constexpr BYTE kFlashDuration = 5;
constexpr BYTE kBeepDuration = 1;
constexpr int kBeepPauseMs = 200;
constexpr BYTE kRfResetAlways = 255;

constexpr size_t kLogLine = 80;
constexpr size_t kLongLogLine = 1024;
constexpr size_t kCommandLogLine = 2048;
constexpr size_t kTextBuf = 100;

// The read/write unit and scan mask the last successful requests 98 and 99
// set, whichever handle and thread sent them.
std::atomic<BYTE> CurrentChn{0};
std::atomic<BYTE> CurrentMask{0};

// The two exchange buffers every call owns for its duration.
struct Exchange {
    BYTE APIRequQ[pxd::kExchangeBufSize];
    BYTE APIRespQ[pxd::kExchangeBufSize];
};

template <class Record>
Record& lRecord(BYTE* buffer) {
    return *reinterpret_cast<Record*>(buffer);
}

// Formats one trace line into a buffer of the given size, cut to fit, and
// writes it to the handle's trace.
template <size_t N>
void lLog(int nHandle, const char* format, ...) __attribute__((format(printf, 2, 3)));

template <size_t N>
void lLog(int nHandle, const char* format, ...) {
    char line[N];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    VlinkSet::LogMsg(nHandle, line);
}

// Records a failed exchange as the handle's last error.
int lFail(int nHandle, int code) {
    if (code != 0) VlinkSet::SetLinkLastErr(nHandle, code);
    return code;
}

// A request of one byte whose answer is only a return code.
int lSimpleRequest(int nHandle, BYTE code) {
    Exchange x;
    x.APIRequQ[0] = code;
    return lExchange(nHandle, x.APIRequQ, 1, x.APIRespQ, pxd::kRespHeadLen);
}

int lUnitRequest(int nHandle, BYTE code, BYTE value) {
    Exchange x;
    auto& q = lRecord<QRWUNITSEL>(x.APIRequQ);
    q.Request = code;
    q.RWUnitSel = value;
    return lExchange(nHandle, x.APIRequQ, pxd::kRWUnitSelLen, x.APIRespQ, pxd::kRespHeadLen);
}

int lDeviceRequest(int nHandle, BYTE code, BYTE map, BYTE value) {
    Exchange x;
    x.APIRequQ[0] = code;
    x.APIRequQ[1] = map;
    x.APIRequQ[2] = value;
    return lExchange(nHandle, x.APIRequQ, pxd::kWriteControlLen, x.APIRespQ, pxd::kRespHeadLen);
}

// ---- Session and device ----

int lJTOpenReader(int nMode, const char* sParas1) {
    if (nMode != 0 || sParas1 == nullptr) return kBadArgument;
    const int h = VlinkSet::OpenLink(sParas1, nullptr);
    lLog<kLongLogLine>(h, "Handle %d : JT_OpenReader %s", h, sParas1);
    if (h < 0) return h == kPortBusy ? kDeviceOccupied : ErrorMapping(h);
    const int rc = lOpenReader(h);
    if (rc == 0) {
        NoteReaderOpened(h, sParas1);
        return h;
    }
    lFail(h, rc);
    VlinkSet::CloseLink(h);
    return ErrorMapping(rc);
}

int lJTCloseReader(int nHandle) {
    lLog<kLogLine>(nHandle, "Handle %d : JT_CloseReader", nHandle);
    // Calls still inside on this handle end first: the close request does
    // not wait behind a call whose reader has stopped answering.
    Exchange x;
    x.APIRequQ[0] = pxd::kCloseReader;
    const int rc = VlinkSet::PXDLastRequest(nHandle, x.APIRequQ, pxd::kCloseReaderLen, x.APIRespQ,
                                            pxd::kTimeOutMs);
    VlinkSet::CloseLink(nHandle);
    NoteReaderClosed(nHandle);
    return ErrorMapping(rc);
}

int lJTReaderVersion(int nHandle, char* HardwareId, int iRHardwareId, char* sReaderVersion,
                     int iRVerMaxLength) {
    lLog<kLogLine>(nHandle, "Handle %d : JT_ReaderVersion", nHandle);
    Exchange x;
    x.APIRequQ[0] = pxd::kReaderInfo;
    const int rc =
        lExchange(nHandle, x.APIRequQ, pxd::kReaderInfoLen, x.APIRespQ, pxd::kReaderInfoVersionEnd);
    if (rc != 0) return ErrorMapping(lFail(nHandle, rc));

    auto& info = lRecord<SREADERINFO>(x.APIRespQ);
    // End the version text after at most 16 characters.
    std::memset(info.BackupBattery, 0, sizeof info.BackupBattery);
    const char* version = info.SoftwareVersion;
    char device[5] = {};
    std::memcpy(device, version, sizeof device - 1);  // stops at a NUL when printed
    char ident[kTextBuf];
    std::snprintf(ident, sizeof ident, "%s_%s_V%.11s", "KMT", device, version + 5);
    lCopyOutText(HardwareId, iRHardwareId, ident);
    lCopyOutText(sReaderVersion, iRVerMaxLength, "KMTAPI_V2.0");
    return kOk;
}

int lJTGetStatus(int iHandle, int* pStatusCode) {
    lLog<kLogLine>(iHandle, "Handle %d : JT_GetStatus", iHandle);
    if (kCpcVariant) {
        *pStatusCode = kOk;
    } else {
        // Whether the handle is open, not what its last error happens to be.
        *pStatusCode = VlinkSet::LookupLink(iHandle) ? kOk : kBadArgument;
    }
    return kOk;
}

int lJTResetRF(int nHandle) {
    lLog<kLogLine>(nHandle, "Handle %d : JT_ResetRF", nHandle);
    return ErrorMapping(lFail(nHandle, lResetRF(nHandle)));
}

int lJTSelectRWUnit(int nHandle, BYTE Unit) {
    lLog<kLogLine>(nHandle, "Handle %d : JT_SelectRWUnit", nHandle);
    return ErrorMapping(lFail(nHandle, lSelectRWUnit(nHandle, Unit)));
}

int lJTSetScanRWUnits(int nHandle, BYTE Units) {
    lLog<kLogLine>(nHandle, "Handle %d : JT_SetScanRWUnits", nHandle);
    return ErrorMapping(lFail(nHandle, lSetScanRWUnits(nHandle, Units)));
}

bool lLedInvalid(BYTE value) { return (value & 0x03) == 0; }

// Adds one colour's bit to the flash, device and on maps.
void lLedMaps(BYTE value, BYTE bit, BYTE& flash, BYTE& device, BYTE& on) {
    if (value == kLedFlash) flash |= bit;
    if (value == kLedOff) device |= bit;
    if (value == kLedOn) {
        device |= bit;
        on |= bit;
    }
}

int lJTLEDDisplay(int nHandle, BYTE cRed, BYTE cGreen, BYTE cBlue) {
    lLog<kLogLine>(nHandle, "Handle %d : JT_LEDDisplay %d, %d %d", nHandle, cRed, cGreen, cBlue);
    int result = kOk;
    if (lLedInvalid(cRed)) result = kRedLedWrong;
    if (lLedInvalid(cGreen)) result = kGreenLedWrong;
    if (lLedInvalid(cBlue)) result = kBlueLedWrong;
    if (result == kOk) {
        BYTE flash = 0, device = 0, on = 0;
        lLedMaps(cRed, kRedBit, flash, device, on);
        lLedMaps(cGreen, kGreenBit, flash, device, on);
        lLedMaps(cBlue, kBlueBit, flash, device, on);
        if (flash != 0)
            result = lDeviceRequest(nHandle, pxd::kWriteBlinkControl, flash, kFlashDuration);
        if (result == kOk && device != 0) {
            result = lDeviceRequest(nHandle, pxd::kWriteControl, device, on);
        }
    }
    return ErrorMapping(lFail(nHandle, result));
}

int lJTAudioControl(int nHandle, BYTE cTimes, BYTE cVoice) {
    lLog<kLogLine>(nHandle, "Handle %d : JT_AudioControl %d, %d", nHandle, cTimes, cVoice);
    int result = kOk;
    for (int i = 0; i < cTimes; ++i) {
        result = lDeviceRequest(nHandle, pxd::kWriteBlinkControl, kBuzzerBit, kBeepDuration);
        if (result != kOk) break;
        os::sleepMs(kBeepPauseMs);
    }
    return ErrorMapping(lFail(nHandle, result));
}

// ---- Card ----

// Opens the card with the M1 variant's request.
int lOpenCardM1(int nHandle, BYTE* pSerial, int* piSerialLen) {
    Exchange x;
    x.APIRequQ[0] = pxd::kOpenCardM1;
    int respLen = 0;
    int rc = 0;
    for (int pass = 0;; ++pass) {
        rc = lExchange(nHandle, x.APIRequQ, pxd::kOpenCardLen, x.APIRespQ, pxd::kRespHeadLen,
                       &respLen);
        if (rc == kRcNotOpened && pass < kMaxReopenPasses && lOpenReader(nHandle) == 0) continue;
        break;
    }
    if (rc == 0 || rc == kRcProcessorCard || rc == kRcM1Other) {
        if (respLen < pxd::kOpenCardRespLen) {
            rc = pxd::kIncompleteResponse;
        } else {
            std::memcpy(pSerial, lRecord<SOPENCARD>(x.APIRespQ).CardSerial, kSerialLen);
            *piSerialLen = kSerialLen;
            if (rc == 0) return kCardM1;
            if (rc == kRcM1Other) return kCardM1Other;
            return CheckCPUType(nHandle);
        }
    }
    lFail(nHandle, rc);
    return rc == kRcNoCard ? kNoCard : kOtherError;
}

// The extended open's answer: a pass card, or a processor card to type.
int lOpenCardExAnswer(int nHandle, const BYTE* resp, int respLen, BYTE* pSerial, int* piSerialLen,
                      int& rc) {
    if (respLen < pxd::kOpenCardExRespLen) {
        rc = pxd::kIncompleteResponse;
        return kOtherError;
    }
    const auto& answer = *reinterpret_cast<const SOPENCARDEX*>(resp);
    // The serial is a number sent most significant byte first; the text
    // shows it least significant byte first, as the host holds it.
    const BYTE* wire = reinterpret_cast<const BYTE*>(&answer.CardSerial);
    for (int i = 0; i < kSerialLen; ++i) pSerial[i] = wire[kSerialLen - 1 - i];
    *piSerialLen = kSerialLen;
    return SwapShort(answer.CardClass) != 0 ? kCardCpc : CheckCPUType(nHandle);
}

// Opens the card with the CPC variant's requests: the extended one while
// the reader accepted the card mode, else the plain one.
int lOpenCardCpc(int nHandle, BYTE* pSerial, int* piSerialLen) {
    Exchange x;
    int respLen = 0;
    int rc = 0;
    bool extended = false;
    for (int pass = 0;; ++pass) {
        // The re-opening decides the card mode afresh.
        extended = VlinkSet::GetOpenCardEx(nHandle) != 0;
        x.APIRequQ[0] = extended ? pxd::kOpenCardEx : pxd::kOpenCardPlain;
        rc = lExchange(nHandle, x.APIRequQ, pxd::kOpenCardLen, x.APIRespQ, pxd::kRespHeadLen,
                       &respLen);
        if (extended && rc == kRcExOpenRefused) rc = -kRcExOpenRefused;
        if (rc == kRcNotOpened && pass < kMaxReopenPasses && lOpenReader(nHandle) == 0) continue;
        break;
    }
    if (extended && rc == 0) {
        const int type = lOpenCardExAnswer(nHandle, x.APIRespQ, respLen, pSerial, piSerialLen, rc);
        if (rc == 0) return type;
    } else if (!extended && (rc == 0 || rc == kRcProcessorCard)) {
        if (respLen < pxd::kOpenCardRespLen) {
            rc = pxd::kIncompleteResponse;
        } else {
            std::memcpy(pSerial, lRecord<SOPENCARD>(x.APIRespQ).CardSerial, kSerialLen);
            *piSerialLen = kSerialLen;
            return rc == 0 ? kCardCpc : CheckCPUType(nHandle);
        }
    }
    lFail(nHandle, rc);
    return rc == kRcNoCard ? kNoCard : kOtherError;
}

int lJTOpenCard(int nHandle, int* pCardPlace, char* sPhysicalCardNo) {
    lLog<kLogLine>(nHandle, "Handle %d : JT_OpenCard", nHandle);
    *pCardPlace = 1;
    BYTE serial[kRouteSerialBufSize] = {};
    int length = 0;
    const int type = RouteOpenCard(nHandle, serial, &length);
    // The caller's buffer holds the text of four serial bytes.
    if (length < 0) length = 0;
    if (length > kRouteSerialMaxLen) length = kRouteSerialMaxLen;
    if (type >= 0) BinToAscii(sPhysicalCardNo, serial, length);
    return type;
}

// The RF reset that follows a card close, as the configuration asks.
void lResetRFOnClose(int nHandle) {
    const BYTE policy = VlinkSet::GetINIParameters()->RFResetOnClose;
    if (!kCpcVariant) {
        if (policy == kRfResetAlways) lResetRF(nHandle);
        return;
    }
    bool reset = policy == kRfResetAlways;
    if (!reset) {
        const BYTE unit = CurrentChn.load();
        if (unit != 0) {
            reset = unit <= 8 && ((policy >> (unit - 1)) & 1) != 0;
        } else {
            reset = (policy & CurrentMask.load()) != 0;
        }
    }
    if (reset) lJTResetRF(nHandle);
}

int lJTCloseCard(int nHandle) {
    lLog<kLogLine>(nHandle, "Handle %d : JT_CloseCard", nHandle);
    const int rc = RouteCloseCard(nHandle);
    lResetRFOnClose(nHandle);
    return ErrorMapping(rc);
}

// ---- APDUs ----

// A command text the interface can carry out exactly: a length the command
// buffer holds, whole bytes (an even count), and hex digits only, all before
// the text's end. Anything else would send another APDU than the caller's.
bool lCommandTextValid(const char* pCommand, int iLenCmd) {
    return iLenCmd >= 0 && iLenCmd <= kMaxCommandText && iLenCmd % 2 == 0 &&
           IsHexText(pCommand, iLenCmd);
}

// A command text that is refused: nothing is sent.
int lRefuseCommand(int nHandle, unsigned char* pReply, int* piLenRep) {
    pReply[0] = '\0';
    *piLenRep = 0;
    return ErrorMapping(lFail(nHandle, kBadArgument));
}

// The reply text: on success the reply data then the status word, else the
// status word alone.
void lReplyText(int rc, WORD status, BYTE* reply, int replyLen, unsigned char* pReply,
                int* piLenRep) {
    if (rc != 0) replyLen = 0;
    reply[replyLen] = static_cast<BYTE>(status >> 8);
    reply[replyLen + 1] = static_cast<BYTE>(status & 0xFF);
    BinToAscii(reinterpret_cast<char*>(pReply), reply, replyLen + kStatusLen);
    *piLenRep = 2 * (replyLen + kStatusLen);
}

// One APDU to the card, or to the SAM in a (mapped) socket, as hex text.
int lApduText(int nHandle, bool toSam, int iSocket, const char* pCommand, int iLenCmd,
              unsigned char* pReply, int* piLenRep) {
    BYTE command[kCommandBufSize];
    AsciiToBin(pCommand, command, iLenCmd);
    std::vector<BYTE> reply(kReplyBufSize, 0);
    WORD status = 0;
    int replyLen = 0;
    const int maxData = kReplyBufSize - kStatusLen;
    const int rc = !toSam ? CPUCCommand(nHandle, command, iLenCmd / 2, &status, reply.data(),
                                        maxData, &replyLen)
                          : SamCommand(nHandle, iSocket, command, iLenCmd / 2, &status,
                                       reply.data(), maxData, &replyLen);
    lReplyText(rc, status, reply.data(), replyLen, pReply, piLenRep);
    return ErrorMapping(lFail(nHandle, rc));
}

int lJTCPUCommand(int nHandle, const char* pCommand, int iLenCmd, unsigned char* pReply,
                  int* piLenRep) {
    lLog<kCommandLogLine>(nHandle, "Handle %d : JT_CPUCCommand %d - %s", nHandle, iLenCmd,
                          pCommand);
    if (!lCommandTextValid(pCommand, iLenCmd)) return lRefuseCommand(nHandle, pReply, piLenRep);
    return lApduText(nHandle, false, 0, pCommand, iLenCmd, pReply, piLenRep);
}

// A reader socket (after the mapping) that the request's one slot byte,
// socket - 1, carries exactly; another would reach another SAM.
bool lSocketValid(int iSocket) { return iSocket >= 1 && iSocket <= kMaxSocket; }

int lJTSamCommand(int nHandle, int iSockID, const char* pCommand, int iLenCmd,
                  unsigned char* pReply, int* piLenRep) {
    lLog<kCommandLogLine>(nHandle, "Handle %d : JT_SamCommand slot:%d %d - %s", nHandle, iSockID,
                          iLenCmd, pCommand);
    const int socket = VlinkSet::MapSAMSlot(iSockID);
    if (!lCommandTextValid(pCommand, iLenCmd) || !lSocketValid(socket)) {
        return lRefuseCommand(nHandle, pReply, piLenRep);
    }
    return lApduText(nHandle, true, socket, pCommand, iLenCmd, pReply, piLenRep);
}

int lJTSamReset(int nHandle, int iSockID, int iProtocolType) {
    lLog<kLogLine>(nHandle, "Handle %d : JT_SamReset %d, %d", nHandle, iSockID, iProtocolType);
    const int socket = VlinkSet::MapSAMSlot(iSockID);
    if (!lSocketValid(socket)) return ErrorMapping(lFail(nHandle, kBadArgument));
    Exchange x;
    auto& q = lRecord<QSAMRESET>(x.APIRequQ);
    q.Request = pxd::kSamReset;
    q.Socket = static_cast<BYTE>(socket - 1);
    int rc = lFail(
        nHandle, lExchange(nHandle, x.APIRequQ, pxd::kSamResetLen, x.APIRespQ, pxd::kRespHeadLen));
    if (rc == kRcNoSam) rc = kNoCard;
    if (rc == kRcSamNoAnswer) rc = kDeviceNoResponse;
    return ErrorMapping(rc);
}

// One long APDU request (165 to the card, 166 to a SAM) and its reply.
int lLongApdu(int nHandle, BYTE code, BYTE second, const BYTE* pCommand, int iCmdLen, WORD* pStatus,
              BYTE* pReply, int iReplyMax, int* piReplyLen) {
    *pStatus = 0;
    *piReplyLen = 0;
    if (iCmdLen < 0 || iCmdLen > pxd::kExchangeBufSize - pxd::kLExchangeProHead) {
        return kBadArgument;
    }
    Exchange x;
    x.APIRequQ[0] = code;
    x.APIRequQ[1] = second;
    x.APIRequQ[2] = static_cast<BYTE>(iCmdLen >> 8);
    x.APIRequQ[3] = static_cast<BYTE>(iCmdLen & 0xFF);
    if (iCmdLen > 0) std::memcpy(x.APIRequQ + pxd::kLExchangeProHead, pCommand, iCmdLen);
    int respLen = 0;
    const int rc =
        lExchange(nHandle, x.APIRequQ, static_cast<short>(iCmdLen + pxd::kLExchangeProHead),
                  x.APIRespQ, pxd::kRespHeadLen, &respLen);
    // The status word is read whatever the return code, when it arrived.
    const auto& resp = lRecord<SLEXCHANGEPRO>(x.APIRespQ);
    if (respLen >= pxd::kLExchangeProStatusEnd) *pStatus = SwapShort(resp.PROStatus);
    if (rc != 0) return rc;
    if (respLen < pxd::kLExchangeProDataAt) return pxd::kIncompleteResponse;
    const int dataLen = SwapShort(resp.ReturnLen);
    // Never more than arrived, nor more than the reply buffer holds.
    if (dataLen > respLen - pxd::kLExchangeProDataAt || dataLen > iReplyMax) {
        return pxd::kIncompleteResponse;
    }
    std::memcpy(pReply, x.APIRespQ + pxd::kLExchangeProDataAt, dataLen);
    *piReplyLen = dataLen;
    return 0;
}

}  // namespace

// ---- Shared steps (JTCommonAPI.h) ----

int ErrorMapping(int code) {
    for (int listed : ErrList) {
        if (listed == code) return code;
    }
    return kOtherError;
}

void lCopyOutText(char* dest, int n, const char* text) {
    if (dest == nullptr || n <= 0) return;
    int i = 0;
    for (; i < n && text[i] != '\0'; ++i) dest[i] = text[i];
    const bool cut = i == n;
    for (; i < n; ++i) dest[i] = '\0';
    if (cut) dest[n - 1] = '\0';
}

int lExchange(int nHandle, BYTE* pRequest, short ReqLen, BYTE* pResponse, int minRespLen,
              int* piRespLen) {
    int respLen = 0;
    int rc =
        VlinkSet::PXDReaderAPI(nHandle, pRequest, ReqLen, pResponse, pxd::kTimeOutMs, &respLen);
    if (rc == 0 && respLen < minRespLen) rc = pxd::kIncompleteResponse;
    if (piRespLen) *piRespLen = respLen;
    return rc;
}

int lOpenReader(int nHandle) {
    Exchange x;
    auto& q = lRecord<QOPENREADER>(x.APIRequQ);
    q.Request = pxd::kOpenReader;
    q.Reserved = 0;
    q.Time = 0;
    const int rc =
        lExchange(nHandle, x.APIRequQ, pxd::kOpenReaderLen, x.APIRespQ, pxd::kRespHeadLen);
    if (rc != 0) return rc;
    // What follows only tunes the reader; its results do not change the open.
    if (kCpcVariant) VlinkSet::lSetCardMode(nHandle);
    VlinkSet::SendCardTuneData(nHandle);
    const BYTE scan = VlinkSet::GetINIParameters()->scangroup;
    if (scan != 0) {
        lSetScanRWUnits(nHandle, scan);
        lSelectRWUnit(nHandle, 0);
    }
    return 0;
}

int lResetRF(int nHandle) { return lSimpleRequest(nHandle, pxd::kResetRF); }

int lSelectRWUnit(int nHandle, BYTE Unit) {
    const int rc = lUnitRequest(nHandle, pxd::kRWUnitSelect, Unit);
    if (rc == 0) CurrentChn.store(Unit);
    return rc;
}

int lSetScanRWUnits(int nHandle, BYTE Units) {
    const int rc = lUnitRequest(nHandle, pxd::kRWUnitScan, Units);
    if (rc == 0) CurrentMask.store(Units);
    return rc;
}

BYTE lCurrentChn() { return CurrentChn.load(); }
BYTE lCurrentMask() { return CurrentMask.load(); }

int lOpenCard(int nHandle, BYTE* pCardSerialNum, int* piCardSerialNumLength) {
    return kCpcVariant ? lOpenCardCpc(nHandle, pCardSerialNum, piCardSerialNumLength)
                       : lOpenCardM1(nHandle, pCardSerialNum, piCardSerialNumLength);
}

int lCloseCard(int nHandle) { return lFail(nHandle, lSimpleRequest(nHandle, pxd::kCloseCard)); }

int CheckCPUType(int nHandle) {
    if (kCpcVariant) {
        if (CPUSelectFile(nHandle, kFile1001) == 0) {
            CPUSelectFile(nHandle, kFileMF);
            return kCardCpuFirst;
        }
        if (CPUSelectFile(nHandle, kFileDF01) == 0) {
            CPUSelectFile(nHandle, kFileMF);
            return kCardCpuSecond;
        }
        return kCardUntyped;
    }
    if (CPUSelectFile(nHandle, kFileDF01) != 0) return kCardCpuFirst;
    const int type = CPUSelectFile(nHandle, kFileEF06) == 0 ? kCardCpuSecond : kCardCpuFirst;
    CPUSelectFile(nHandle, kFileMF);
    return type;
}

void lSelectApdu(WORD FileId, BYTE* pApdu) {
    const BYTE head[] = {0x00, 0xA4, 0x00, 0x00, 0x02};
    std::memcpy(pApdu, head, sizeof head);
    pApdu[5] = static_cast<BYTE>(FileId >> 8);
    pApdu[6] = static_cast<BYTE>(FileId & 0xFF);
}

int lSelectResult(int rc, WORD sw) {
    if (rc != 0) return rc;
    return (sw == 0x9000 || sw == 0x0000) ? 0 : sw;
}

int CPUSelectFile(int nHandle, WORD FileId) {
    Exchange x;
    auto& q = lRecord<QEXCHANGEPRO>(x.APIRequQ);
    q.Request = pxd::kExchangePro;
    q.Length = kSelectApduLen;
    lSelectApdu(FileId, q.APDUBuff);
    const int rc =
        lExchange(nHandle, x.APIRequQ, static_cast<short>(pxd::kExchangeProHead + kSelectApduLen),
                  x.APIRespQ, pxd::kExchangeProStatusEnd);
    if (rc != 0) return rc;
    return lSelectResult(0, SwapShort(lRecord<SEXCHANGEPRO>(x.APIRespQ).PROStatus));
}

int CPUCCommand(int nHandle, const BYTE* pCommand, int iCmdLen, WORD* pStatus, BYTE* pReply,
                int iReplyMax, int* piReplyLen) {
    return lLongApdu(nHandle, pxd::kLExchangePro, 0, pCommand, iCmdLen, pStatus, pReply, iReplyMax,
                     piReplyLen);
}

int SamCommand(int nHandle, int iSocket, const BYTE* pCommand, int iCmdLen, WORD* pStatus,
               BYTE* pReply, int iReplyMax, int* piReplyLen) {
    return lLongApdu(nHandle, pxd::kExchangeLSam, static_cast<BYTE>(iSocket - 1), pCommand, iCmdLen,
                     pStatus, pReply, iReplyMax, piReplyLen);
}

// ---- Exports ----

TOLLRDR_EXPORT_FN JT_OpenReader(int nMode, const char* sParas1) {
    return Guarded(kOtherError, [&] { return lJTOpenReader(nMode, sParas1); });
}

TOLLRDR_EXPORT_FN JT_CloseReader(int nHandle) {
    return Guarded(kOtherError, [&] { return lJTCloseReader(nHandle); });
}

TOLLRDR_EXPORT_FN JT_ReaderVersion(int nHandle, char* HardwareId, int iRHardwareId,
                                   char* sReaderVersion, int iRVerMaxLength) {
    return Guarded(kOtherError, [&] {
        return lJTReaderVersion(nHandle, HardwareId, iRHardwareId, sReaderVersion, iRVerMaxLength);
    });
}

TOLLRDR_EXPORT_FN JT_GetStatus(int iHandle, int* pStatusCode) {
    return Guarded(kOk, [&] { return lJTGetStatus(iHandle, pStatusCode); });
}

TOLLRDR_EXPORT_FN JT_ResetRF(int nHandle) {
    return Guarded(kOtherError, [&] { return lJTResetRF(nHandle); });
}

TOLLRDR_EXPORT_FN JT_SelectRWUnit(int nHandle, unsigned char Unit) {
    return Guarded(kOtherError, [&] { return lJTSelectRWUnit(nHandle, Unit); });
}

TOLLRDR_EXPORT_FN JT_SetScanRWUnits(int nHandle, unsigned char Units) {
    return Guarded(kOtherError, [&] { return lJTSetScanRWUnits(nHandle, Units); });
}

TOLLRDR_EXPORT_FN JT_LEDDisplay(int nHandle, unsigned char cRed, unsigned char cGreen,
                                unsigned char cBlue) {
    return Guarded(kOtherError, [&] { return lJTLEDDisplay(nHandle, cRed, cGreen, cBlue); });
}

TOLLRDR_EXPORT_FN JT_AudioControl(int nHandle, unsigned char cTimes, unsigned char cVoice) {
    return Guarded(kOtherError, [&] { return lJTAudioControl(nHandle, cTimes, cVoice); });
}

TOLLRDR_EXPORT_FN JT_OpenCard(int nHandle, int* pCardPlace, char* sPhysicalCardNo) {
    return Guarded(kOtherError, [&] { return lJTOpenCard(nHandle, pCardPlace, sPhysicalCardNo); });
}

TOLLRDR_EXPORT_FN JT_CloseCard(int nHandle) {
    return Guarded(kOtherError, [&] { return lJTCloseCard(nHandle); });
}

TOLLRDR_EXPORT_FN JT_CPUCommand(int nHandle, const char* pCommand, int iLenCmd,
                                unsigned char* pReply, int* piLenRep) {
    return Guarded(kOtherError,
                   [&] { return lJTCPUCommand(nHandle, pCommand, iLenCmd, pReply, piLenRep); });
}

TOLLRDR_EXPORT_FN JT_SamReset(int nHandle, int iSockID, int iProtocolType) {
    return Guarded(kOtherError, [&] { return lJTSamReset(nHandle, iSockID, iProtocolType); });
}

TOLLRDR_EXPORT_FN JT_SamCommand(int nHandle, int iSockID, const char* pCommand, int iLenCmd,
                                unsigned char* pReply, int* piLenRep) {
    return Guarded(kOtherError, [&] {
        return lJTSamCommand(nHandle, iSockID, pCommand, iLenCmd, pReply, piLenRep);
    });
}

TOLLRDR_EXPORT_FN JT_GetStatusMsg(int nStatusCode, char* sStatusMsg, int nStatusMsgLen) {
    return Guarded(kOk, [&] {
        int at = 0;
        while (at < kErrCount && ErrList[at] != nStatusCode) ++at;
        lCopyOutText(sStatusMsg, nStatusMsgLen, sErrList[at]);
        return kOk;
    });
}

TOLLRDR_EXPORT_FN JT_GetLastError(int nHandle) {
    return Guarded(kBadArgument, [&] { return VlinkSet::GetLinkLastErr(nHandle); });
}

TOLLRDR_EXPORT_FN JT_GetVersion(char* sVersion, int nVerLen) {
    return Guarded(kOk, [&] {
        char text[kTextBuf];
        std::snprintf(text, sizeof text, "DLL_KMT_V%s", TOLLRDR_FILE_VERSION);
        lCopyOutText(sVersion, nVerLen, text);
        return kOk;
    });
}

TOLLRDR_EXPORT_FN JT_SetInitPPS(int /*nHandle*/, const char* /*sPPS*/) { return kOk; }

TOLLRDR_EXPORT_FN JT_SetInitTimeOut(int /*nHandle*/, const char* /*sTimeOut*/) { return kOk; }

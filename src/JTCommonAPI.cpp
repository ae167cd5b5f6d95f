// The JT_ functions common to both variants: the call frame, the error codes
// and their texts, the reader session and device commands, and the card and
// SAM commands; and the shared steps the variant units use (JTCommonAPI.h).
//
// Every export is a thin Guarded() call around an internal function that
// resolves its handle once (TApiCall), writes its trace line "Handle %d :
// ...", builds one request record (or a short fixed sequence), exchanges it
// through the registry, records a failure as the handle's last error and
// returns an interface code; JTCommonAPI.h says where each of these idioms
// lives. The variants differ only where kCpcVariant is asked. Everything runs on the
// caller's thread; the only process-wide state is the current read/write
// unit and scan mask, kept in atomics.
#include "JTCommonAPI.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ApiGuard.h"
#include "CardRouting.h"
#include "Codes.h"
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

using namespace code;

// The interface codes and their texts (GBK); the last text stands for every
// other code.
constexpr int ErrList[] = {TOLLRDR_OK,
                           TOLLRDR_NO_CARD,
                           TOLLRDR_OPEN_CARD_FAILED,
                           TOLLRDR_CLOSE_CARD_FAILED,
                           TOLLRDR_DEVICE_NO_RESPONSE,
                           TOLLRDR_BAD_ARGUMENT,
                           TOLLRDR_DEVICE_OCCUPIED,
                           TOLLRDR_DEVICE_OPEN_FAILED,
                           TOLLRDR_RED_LED_WRONG,
                           TOLLRDR_GREEN_LED_WRONG,
                           TOLLRDR_BLUE_LED_WRONG,
                           TOLLRDR_OTHER_ERROR};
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

// The reader forgot it was opened: open it again and repeat the open-card
// request, at most this many times.
constexpr int kMaxReopenPasses = 3;

// Files that tell the kinds of processor card apart (and kFileMF, kFileDF01).
constexpr WORD kFileEF06 = 0xEF06;
constexpr WORD kFile1001 = 0x1001;

constexpr int kSerialLen = 4;
constexpr int kCommandBufSize = 2048;  // command bytes of one APDU
constexpr int kMaxCommandText = 2 * kCommandBufSize;
constexpr int kReplyBufSize = 8192;  // reply data and status word
// The caller's reply text holds the longest reply whole.
static_assert(TOLLRDR_REPLY_TEXT_SIZE == 2 * kReplyBufSize + 1, "the reply bound of tollrdr.h");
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

constexpr size_t kTextBuf = 100;

// The read/write unit and scan mask the last successful requests 98 and 99
// set, whichever handle and thread sent them.
std::atomic<BYTE> CurrentChn{0};
std::atomic<BYTE> CurrentMask{0};

// A request of the code alone whose answer is only a return code.
int lCodeOnlyRequest(const TApiCall& call, BYTE requestCode) {
    pxd::TExchange x;
    x.Request<QCODEONLY>(requestCode);
    return call.Exchange(x.APIRequQ, pxd::kCodeOnlyLen, x.APIRespQ, pxd::kRespHeadLen);
}

int lUnitRequest(const TApiCall& call, BYTE requestCode, BYTE value) {
    pxd::TExchange x;
    x.Request<QRWUNITSEL>(requestCode).RWUnitSel = value;
    return call.Exchange(x.APIRequQ, pxd::kRWUnitSelLen, x.APIRespQ, pxd::kRespHeadLen);
}

// A device request: the device map and one byte more.
template <class Record>
int lDeviceRequest(const TApiCall& call, BYTE requestCode, short ReqLen, BYTE map,
                   BYTE Record::*field, BYTE value) {
    pxd::TExchange x;
    auto& q = x.Request<Record>(requestCode);
    q.DeviceMap = map;
    q.*field = value;
    return call.Exchange(x.APIRequQ, ReqLen, x.APIRespQ, pxd::kRespHeadLen);
}

// Steady LEDs (request 4): the bits of `map` on where `on` has them.
int lWriteControl(const TApiCall& call, BYTE map, BYTE on) {
    return lDeviceRequest(call, pxd::kWriteControl, pxd::kWriteControlLen, map,
                          &QWRITECONTROL::DeviceControl, on);
}

// Flashing LEDs and the buzzer (request 5).
int lWriteBlinkControl(const TApiCall& call, BYTE map, BYTE duration) {
    return lDeviceRequest(call, pxd::kWriteBlinkControl, pxd::kWriteBlinkControlLen, map,
                          &QWRITEBLINKCONTROL::Duration, duration);
}

// ---- Session and device ----

int lJTOpenReader(int nMode, const char* sParas1) {
    if (nMode != 0 || sParas1 == nullptr) return kBadArgument;
    const int h = VlinkSet::OpenLink(sParas1, nullptr);
    const TApiCall call(h);
    call.LogLine(TApiCall::kLongLine, "JT_OpenReader %s", sParas1);
    if (h < 0) return h == kPortBusy ? kDeviceOccupied : ErrorMapping(h);
    const int rc = lOpenReader(call);
    if (rc == 0) {
        NoteReaderOpened(h, sParas1);
        return h;
    }
    call.Fail(rc);
    VlinkSet::CloseLink(h);
    return ErrorMapping(rc);
}

int lJTCloseReader(int nHandle) {
    const TApiCall call(nHandle);
    call.Log("JT_CloseReader");
    // Calls still inside on this handle end first: the close request does
    // not wait behind a call whose reader has stopped answering.
    pxd::TExchange x;
    x.Request<QCODEONLY>(pxd::kCloseReader);
    const int rc = VlinkSet::PXDLastRequest(call.Link(), x.APIRequQ, pxd::kCodeOnlyLen, x.APIRespQ,
                                            pxd::kTimeOutMs);
    VlinkSet::CloseLink(nHandle);
    NoteReaderClosed(nHandle);
    return ErrorMapping(rc);
}

int lJTReaderVersion(int nHandle, char* HardwareId, int iRHardwareId, char* sReaderVersion,
                     int iRVerMaxLength) {
    const TApiCall call(nHandle);
    call.Log("JT_ReaderVersion");
    pxd::TExchange x;
    x.Request<QCODEONLY>(pxd::kReaderInfo);
    const int rc =
        call.Exchange(x.APIRequQ, pxd::kCodeOnlyLen, x.APIRespQ, pxd::kReaderInfoVersionEnd);
    if (rc != 0) return ErrorMapping(call.Fail(rc));

    // The version text, ended after at most 16 characters.
    const SREADERINFO& info = x.Response<SREADERINFO>();
    char version[sizeof info.SoftwareVersion + 1] = {};
    std::memcpy(version, info.SoftwareVersion, sizeof info.SoftwareVersion);
    char device[5] = {};
    std::memcpy(device, version, sizeof device - 1);  // stops at a NUL when printed
    char ident[kTextBuf];
    std::snprintf(ident, sizeof ident, "%s_%s_V%.11s", "KMT", device, version + 5);
    lCopyOutText(HardwareId, iRHardwareId, ident);
    lCopyOutText(sReaderVersion, iRVerMaxLength, "KMTAPI_V2.0");
    return kOk;
}

int lJTGetStatus(int iHandle, int* pStatusCode) {
    const TApiCall call(iHandle);
    call.Log("JT_GetStatus");
    if (kCpcVariant) {
        *pStatusCode = kOk;
    } else {
        // Whether the handle is open, not what its last error happens to be.
        *pStatusCode = call.IsOpen() ? kOk : kBadArgument;
    }
    return kOk;
}

int lJTResetRF(int nHandle) {
    const TApiCall call(nHandle);
    call.Log("JT_ResetRF");
    return ErrorMapping(call.Fail(lResetRF(call)));
}

int lJTSelectRWUnit(int nHandle, BYTE Unit) {
    const TApiCall call(nHandle);
    call.Log("JT_SelectRWUnit");
    return ErrorMapping(call.Fail(lSelectRWUnit(call, Unit)));
}

int lJTSetScanRWUnits(int nHandle, BYTE Units) {
    const TApiCall call(nHandle);
    call.Log("JT_SetScanRWUnits");
    return ErrorMapping(call.Fail(lSetScanRWUnits(call, Units)));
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
    const TApiCall call(nHandle);
    call.Log("JT_LEDDisplay %d, %d %d", cRed, cGreen, cBlue);
    int result = kOk;
    if (lLedInvalid(cRed)) result = kRedLedWrong;
    if (lLedInvalid(cGreen)) result = kGreenLedWrong;
    if (lLedInvalid(cBlue)) result = kBlueLedWrong;
    if (result == kOk) {
        BYTE flash = 0, device = 0, on = 0;
        lLedMaps(cRed, kRedBit, flash, device, on);
        lLedMaps(cGreen, kGreenBit, flash, device, on);
        lLedMaps(cBlue, kBlueBit, flash, device, on);
        if (flash != 0) result = lWriteBlinkControl(call, flash, kFlashDuration);
        if (result == kOk && device != 0) result = lWriteControl(call, device, on);
    }
    return ErrorMapping(call.Fail(result));
}

int lJTAudioControl(int nHandle, BYTE cTimes, BYTE cVoice) {
    const TApiCall call(nHandle);
    call.Log("JT_AudioControl %d, %d", cTimes, cVoice);
    int result = kOk;
    for (int i = 0; i < cTimes; ++i) {
        result = lWriteBlinkControl(call, kBuzzerBit, kBeepDuration);
        if (result != kOk) break;
        os::sleepMs(kBeepPauseMs);
    }
    return ErrorMapping(call.Fail(result));
}

// ---- Card ----

// Opens the card with the M1 variant's request.
int lOpenCardM1(const TApiCall& call, BYTE* pSerial, int* piSerialLen) {
    pxd::TExchange x;
    x.Request<QCODEONLY>(pxd::kOpenCardM1);
    int respLen = 0;
    int rc = 0;
    for (int pass = 0;; ++pass) {
        rc = call.Exchange(x.APIRequQ, pxd::kCodeOnlyLen, x.APIRespQ, pxd::kRespHeadLen, &respLen);
        if (rc == kRcNotOpened && pass < kMaxReopenPasses && lOpenReader(call) == 0) continue;
        break;
    }
    if (rc == 0 || rc == kRcProcessorCard || rc == kRcM1Other) {
        if (respLen < pxd::kOpenCardRespLen) {
            rc = call.ShortAnswer(x.APIRequQ[0], respLen, pxd::kOpenCardRespLen);
        } else {
            std::memcpy(pSerial, x.Response<SOPENCARD>().CardSerial, kSerialLen);
            *piSerialLen = kSerialLen;
            if (rc == 0) return kCardM1;
            if (rc == kRcM1Other) return kCardM1Other;
            return CheckCPUType(call);
        }
    }
    call.Fail(rc);
    return rc == kRcNoCard ? kNoCard : kOtherError;
}

// The extended open's answer: a pass card, or a processor card to type.
int lOpenCardExAnswer(const TApiCall& call, const SOPENCARDEX& answer, int respLen, BYTE* pSerial,
                      int* piSerialLen, int& rc) {
    if (respLen < pxd::kOpenCardExRespLen) {
        rc = call.ShortAnswer(pxd::kOpenCardEx, respLen, pxd::kOpenCardExRespLen);
        return kOtherError;
    }
    // The serial is a number sent most significant byte first; the text
    // shows it least significant byte first, as the host holds it.
    const BYTE* wire = reinterpret_cast<const BYTE*>(&answer.CardSerial);
    for (int i = 0; i < kSerialLen; ++i) pSerial[i] = wire[kSerialLen - 1 - i];
    *piSerialLen = kSerialLen;
    return SwapShort(answer.CardClass) != 0 ? kCardCpc : CheckCPUType(call);
}

// Opens the card with the CPC variant's requests: the extended one while
// the reader accepted the card mode, else the plain one.
int lOpenCardCpc(const TApiCall& call, BYTE* pSerial, int* piSerialLen) {
    pxd::TExchange x;
    int respLen = 0;
    int rc = 0;
    bool extended = false;
    for (int pass = 0;; ++pass) {
        // The re-opening decides the card mode afresh.
        extended = VlinkSet::GetOpenCardEx(call.Link()) != 0;
        x.Request<QCODEONLY>(extended ? pxd::kOpenCardEx : pxd::kOpenCardPlain);
        rc = call.Exchange(x.APIRequQ, pxd::kCodeOnlyLen, x.APIRespQ, pxd::kRespHeadLen, &respLen);
        if (extended && rc == kRcExOpenRefused) rc = -kRcExOpenRefused;
        if (rc == kRcNotOpened && pass < kMaxReopenPasses && lOpenReader(call) == 0) continue;
        break;
    }
    if (extended && rc == 0) {
        const int type =
            lOpenCardExAnswer(call, x.Response<SOPENCARDEX>(), respLen, pSerial, piSerialLen, rc);
        if (rc == 0) return type;
    } else if (!extended && (rc == 0 || rc == kRcProcessorCard)) {
        if (respLen < pxd::kOpenCardRespLen) {
            rc = call.ShortAnswer(x.APIRequQ[0], respLen, pxd::kOpenCardRespLen);
        } else {
            std::memcpy(pSerial, x.Response<SOPENCARD>().CardSerial, kSerialLen);
            *piSerialLen = kSerialLen;
            return rc == 0 ? kCardCpc : CheckCPUType(call);
        }
    }
    call.Fail(rc);
    return rc == kRcNoCard ? kNoCard : kOtherError;
}

int lJTOpenCard(int nHandle, int* pCardPlace, char* sPhysicalCardNo) {
    const TApiCall call(nHandle);
    call.Log("JT_OpenCard");
    *pCardPlace = 1;
    BYTE serial[kRouteSerialBufSize] = {};
    int length = 0;
    const int type = RouteOpenCard(call, serial, &length);
    // The caller's buffer holds the text of four serial bytes.
    if (length < 0) length = 0;
    if (length > kRouteSerialMaxLen) length = kRouteSerialMaxLen;
    if (type >= 0) BinToAscii(sPhysicalCardNo, serial, length);
    return type;
}

// The RF reset that follows a card close, as the configuration asks. The
// variants differ on purpose: the M1 variant knows only "always" (255), its
// lanes read one unit; the CPC variant reads the policy as a mask of units
// (the unit in use, else the scan mask), since its lanes switch units per
// card, and its reset is a traced call of its own, so that it shows in the
// trace as the lane's own JT_ResetRF would.
void lResetRFOnClose(const TApiCall& call) {
    const BYTE policy = VlinkSet::GetINIParameters()->RFResetOnClose;
    if (!kCpcVariant) {
        if (policy == kRfResetAlways) lResetRF(call);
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
    if (reset) lJTResetRF(call.Handle());
}

int lJTCloseCard(int nHandle) {
    const TApiCall call(nHandle);
    call.Log("JT_CloseCard");
    const int rc = RouteCloseCard(call);
    lResetRFOnClose(call);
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
int lRefuseCommand(const TApiCall& call, unsigned char* pReply, int* piLenRep) {
    pReply[0] = '\0';
    *piLenRep = 0;
    return ErrorMapping(call.Fail(kBadArgument));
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
int lApduText(const TApiCall& call, bool toSam, int iSocket, const char* pCommand, int iLenCmd,
              unsigned char* pReply, int* piLenRep) {
    BYTE command[kCommandBufSize];
    AsciiToBin(pCommand, command, iLenCmd);
    std::vector<BYTE> reply(kReplyBufSize, 0);
    WORD status = 0;
    int replyLen = 0;
    const int maxData = kReplyBufSize - kStatusLen;
    const int rc =
        !toSam ? CPUCCommand(call, command, iLenCmd / 2, &status, reply.data(), maxData, &replyLen)
               : SamCommand(call, iSocket, command, iLenCmd / 2, &status, reply.data(), maxData,
                            &replyLen);
    lReplyText(rc, status, reply.data(), replyLen, pReply, piLenRep);
    return ErrorMapping(call.Fail(rc));
}

int lJTCPUCommand(int nHandle, const char* pCommand, int iLenCmd, unsigned char* pReply,
                  int* piLenRep) {
    const TApiCall call(nHandle);
    call.LogLine(TApiCall::kCommandLine, "JT_CPUCCommand %d - %s", iLenCmd, pCommand);
    if (!lCommandTextValid(pCommand, iLenCmd)) return lRefuseCommand(call, pReply, piLenRep);
    return lApduText(call, false, 0, pCommand, iLenCmd, pReply, piLenRep);
}

// A reader socket (after the mapping) that the request's one slot byte,
// socket - 1, carries exactly; another would reach another SAM.
bool lSocketValid(int iSocket) { return iSocket >= 1 && iSocket <= kMaxSocket; }

int lJTSamCommand(int nHandle, int iSockID, const char* pCommand, int iLenCmd,
                  unsigned char* pReply, int* piLenRep) {
    const TApiCall call(nHandle);
    call.LogLine(TApiCall::kCommandLine, "JT_SamCommand slot:%d %d - %s", iSockID, iLenCmd,
                 pCommand);
    const int socket = VlinkSet::MapSAMSlot(iSockID);
    if (!lCommandTextValid(pCommand, iLenCmd) || !lSocketValid(socket)) {
        return lRefuseCommand(call, pReply, piLenRep);
    }
    return lApduText(call, true, socket, pCommand, iLenCmd, pReply, piLenRep);
}

int lJTSamReset(int nHandle, int iSockID, int iProtocolType) {
    const TApiCall call(nHandle);
    call.Log("JT_SamReset %d, %d", iSockID, iProtocolType);
    const int socket = VlinkSet::MapSAMSlot(iSockID);
    if (!lSocketValid(socket)) return ErrorMapping(call.Fail(kBadArgument));
    pxd::TExchange x;
    x.Request<QSAMRESET>(pxd::kSamReset).Socket = static_cast<BYTE>(socket - 1);
    int rc = call.Fail(call.Exchange(x.APIRequQ, pxd::kSamResetLen, x.APIRespQ, pxd::kRespHeadLen));
    if (rc == kRcNoSam) rc = kNoCard;
    if (rc == kRcSamNoAnswer) rc = kDeviceNoResponse;
    return ErrorMapping(rc);
}

// The second byte of the long APDU requests: the card request's filler (0),
// the SAM request's socket - 1.
BYTE& lSecondByte(QLEXCHANGEPRO& q) { return q.Filler; }
BYTE& lSecondByte(QEXCHANGELSAM& q) { return q.Slot; }

// One long APDU request (165 to the card, 166 to a SAM) and its reply; the
// two requests and their answers share one layout (incl/pxdrp.h).
template <class Request>
int lLongApdu(const TApiCall& call, BYTE requestCode, BYTE second, const BYTE* pCommand,
              int iCmdLen, WORD* pStatus, BYTE* pReply, int iReplyMax, int* piReplyLen) {
    constexpr int kHead = pxd::kLExchangeProHead;
    *pStatus = 0;
    *piReplyLen = 0;
    if (iCmdLen < 0 || iCmdLen > pxd::kExchangeBufSize - kHead) return kBadArgument;
    pxd::TExchange x;
    auto& q = x.Request<Request>(requestCode);
    lSecondByte(q) = second;
    q.Length = SwapShort(static_cast<WORD>(iCmdLen));
    if (iCmdLen > 0) std::memcpy(x.APIRequQ + kHead, pCommand, iCmdLen);
    int respLen = 0;
    const int rc = call.Exchange(x.APIRequQ, static_cast<short>(iCmdLen + kHead), x.APIRespQ,
                                 pxd::kRespHeadLen, &respLen);
    // The status word is read whatever the return code, when it arrived.
    const auto& resp = x.Response<SLEXCHANGEPRO>();
    if (respLen >= pxd::kLExchangeProStatusEnd) *pStatus = SwapShort(resp.PROStatus);
    if (rc != 0) return rc;
    if (respLen < pxd::kLExchangeProDataAt) {
        return call.ShortAnswer(requestCode, respLen, pxd::kLExchangeProDataAt);
    }
    const int dataLen = SwapShort(resp.ReturnLen);
    // Never more than arrived, nor more than the reply buffer holds.
    if (dataLen > respLen - pxd::kLExchangeProDataAt) {
        return call.ShortAnswer(requestCode, respLen, pxd::kLExchangeProDataAt + dataLen);
    }
    if (dataLen > iReplyMax) {
        call.Log("Request %02X: answer of %d data bytes, more than the reply holds (%d)",
                 requestCode, dataLen, iReplyMax);
        return kResponseTooShort;
    }
    std::memcpy(pReply, x.APIRespQ + pxd::kLExchangeProDataAt, dataLen);
    *piReplyLen = dataLen;
    return 0;
}

}  // namespace

// ---- The call frame (JTCommonAPI.h) ----

namespace {

void lLogV(const VlinkRef& ref, size_t lineSize, const char* format, va_list args) {
    if (!ref.IsOpen()) return;
    std::string line = "Handle " + std::to_string(ref.Handle()) + " : ";
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return;
    const size_t head = line.size();
    line.resize(head + static_cast<size_t>(n) + 1);
    std::vsnprintf(&line[head], static_cast<size_t>(n) + 1, format, args);
    line.resize(head + static_cast<size_t>(n));
    // The line as the fixed buffer of its size holds it: cut to size - 1.
    if (lineSize != TApiCall::kWholeLine && line.size() > lineSize - 1) line.resize(lineSize - 1);
    VlinkSet::LogMsg(ref, line.c_str());
}

}  // namespace

void TApiCall::Log(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    lLogV(ref_, kLine, format, args);
    va_end(args);
}

void TApiCall::LogLine(size_t lineSize, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    lLogV(ref_, lineSize, format, args);
    va_end(args);
}

int TApiCall::Fail(int code) const {
    if (code != 0) VlinkSet::SetLinkLastErr(ref_, code);
    return code;
}

int TApiCall::ShortAnswer(BYTE Code, int got, int need) const {
    Log("Request %02X: answer of %d bytes, %d needed (incomplete)", Code, got, need);
    return kResponseTooShort;
}

int TApiCall::Exchange(BYTE* pRequest, short ReqLen, BYTE* pResponse, int minRespLen,
                       int* piRespLen) const {
    int respLen = 0;
    int rc = VlinkSet::PXDReaderAPI(ref_, pRequest, ReqLen, pResponse, pxd::kTimeOutMs, &respLen);
    if (rc == 0 && respLen < minRespLen) rc = ShortAnswer(pRequest[0], respLen, minRespLen);
    if (piRespLen) *piRespLen = respLen;
    return rc;
}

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

int lOpenReader(const TApiCall& call) {
    pxd::TExchange x;
    auto& q = x.Request<QOPENREADER>(pxd::kOpenReader);
    q.Reserved = 0;
    q.Time = 0;
    const int rc = call.Exchange(x.APIRequQ, pxd::kOpenReaderLen, x.APIRespQ, pxd::kRespHeadLen);
    if (rc != 0) return rc;
    // What follows only tunes the reader; its results do not change the open.
    if (kCpcVariant) VlinkSet::lSetCardMode(call.Link());
    VlinkSet::SendCardTuneData(call.Link());
    const BYTE scan = VlinkSet::GetINIParameters()->scangroup;
    if (scan != 0) {
        lSetScanRWUnits(call, scan);
        lSelectRWUnit(call, 0);
    }
    return 0;
}

int lResetRF(const TApiCall& call) { return lCodeOnlyRequest(call, pxd::kResetRF); }

int lSelectRWUnit(const TApiCall& call, BYTE Unit) {
    const int rc = lUnitRequest(call, pxd::kRWUnitSelect, Unit);
    if (rc == 0) CurrentChn.store(Unit);
    return rc;
}

int lSetScanRWUnits(const TApiCall& call, BYTE Units) {
    const int rc = lUnitRequest(call, pxd::kRWUnitScan, Units);
    if (rc == 0) CurrentMask.store(Units);
    return rc;
}

BYTE lCurrentChn() { return CurrentChn.load(); }
BYTE lCurrentMask() { return CurrentMask.load(); }

int lOpenCard(const TApiCall& call, BYTE* pCardSerialNum, int* piCardSerialNumLength) {
    return kCpcVariant ? lOpenCardCpc(call, pCardSerialNum, piCardSerialNumLength)
                       : lOpenCardM1(call, pCardSerialNum, piCardSerialNumLength);
}

int lCloseCard(const TApiCall& call) { return call.Fail(lCodeOnlyRequest(call, pxd::kCloseCard)); }

int CheckCPUType(const TApiCall& call) {
    if (kCpcVariant) {
        if (CPUSelectFile(call, kFile1001) == 0) {
            CPUSelectFile(call, kFileMF);
            return kCardCpuFirst;
        }
        if (CPUSelectFile(call, kFileDF01) == 0) {
            CPUSelectFile(call, kFileMF);
            return kCardCpuSecond;
        }
        return kCardUntyped;
    }
    if (CPUSelectFile(call, kFileDF01) != 0) return kCardCpuFirst;
    const int type = CPUSelectFile(call, kFileEF06) == 0 ? kCardCpuSecond : kCardCpuFirst;
    CPUSelectFile(call, kFileMF);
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
    return (sw == kSwOk || sw == 0x0000) ? 0 : sw;
}

int CPUSelectFile(const TApiCall& call, WORD FileId) {
    pxd::TExchange x;
    auto& q = x.Request<QEXCHANGEPRO>(pxd::kExchangePro);
    q.Length = kSelectApduLen;
    lSelectApdu(FileId, q.APDUBuff);
    const int rc =
        call.Exchange(x.APIRequQ, static_cast<short>(pxd::kExchangeProHead + kSelectApduLen),
                      x.APIRespQ, pxd::kExchangeProStatusEnd);
    if (rc != 0) return rc;
    return lSelectResult(0, SwapShort(x.Response<SEXCHANGEPRO>().PROStatus));
}

int CPUCCommand(const TApiCall& call, const BYTE* pCommand, int iCmdLen, WORD* pStatus,
                BYTE* pReply, int iReplyMax, int* piReplyLen) {
    return lLongApdu<QLEXCHANGEPRO>(call, pxd::kLExchangePro, 0, pCommand, iCmdLen, pStatus, pReply,
                                    iReplyMax, piReplyLen);
}

int SamCommand(const TApiCall& call, int iSocket, const BYTE* pCommand, int iCmdLen, WORD* pStatus,
               BYTE* pReply, int iReplyMax, int* piReplyLen) {
    return lLongApdu<QEXCHANGELSAM>(call, pxd::kExchangeLSam, static_cast<BYTE>(iSocket - 1),
                                    pCommand, iCmdLen, pStatus, pReply, iReplyMax, piReplyLen);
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

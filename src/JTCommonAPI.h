// Internal operations of the common reader API that the variant units use.
//
// The exported JT_ functions of both variants are defined in JTCommonAPI.cpp;
// this header gives the variant units (block access, card files, pass-card
// functions) the shared steps underneath: the call frame (TApiCall), the
// error mapping, the text copy-out rule, the reader opening sequence, the
// card open and close steps, file selection and one-APDU exchanges with the
// card and a SAM. None of the steps writes a trace line. All run on the
// caller's thread and may run on several threads at once.
//
// Adding a call: where each idiom lives.
//   - The export: one row of src/exports.list (name, builds, arguments),
//     its declaration in include/tollrdr.h (the signature), and one in each
//     binding; the symbol files are made from the list, and the test
//     exports.bindings holds the header, the C# and Delphi declarations,
//     the Python table and the tool's function list to it. Its body is
//     TOLLRDR_EXPORT_FN ... { return Guarded(failure, [&] { ... }); }
//     (ApiGuard.h), around an internal l... function.
//   - The handle: resolved once, by TApiCall call(nHandle); every step of
//     the call takes the call (or its Link()), never the handle number.
//   - The trace line: call.Log("JT_Name %d", ...) writes "Handle %d : "
//     and the text, cut to 80 bytes (call.LogLine(size, ...) for the calls
//     whose line is longer).
//   - The last error: call.Fail(code) records a code that is not 0 and
//     gives it back; nothing else writes the last error.
//   - The request: pxd::TExchange x; auto& q = x.Request<QRECORD>(code);
//     the fields; call.Exchange(x.APIRequQ, wire length, x.APIRespQ, bytes
//     the response must carry). The records and their wire lengths are in
//     incl/pxdrp.h, read back with x.Response<SRECORD>().
//   - The codes: Codes.h names every kind (interface, exchange, card
//     result, status word, card type) over tollrdr.h's enum; ErrorMapping
//     turns an exchange code into an interface code.
#pragma once

#include <cstddef>

#include "Vlink.h"
#include "incl/ctypes.h"
#include "incl/pxdrp.h"

// One exported call on one handle: the handle resolved once for the whole
// call, its trace line, its last error and its exchanges.
class TApiCall {
public:
    explicit TApiCall(int nHandle) : ref_(VlinkSet::Resolve(nHandle)) {}

    int Handle() const { return ref_.Handle(); }
    bool IsOpen() const { return ref_.IsOpen(); }
    const VlinkRef& Link() const { return ref_; }

    // Sizes of a trace line, its NUL included; the text is cut to fit.
    static constexpr size_t kLine = 80;
    static constexpr size_t kLongLine = 1024;
    static constexpr size_t kCommandLine = 2048;
    // A line as long as its text (reasons naming a file).
    static constexpr size_t kWholeLine = 0;

    // Writes "Handle %d : " and the formatted text to the handle's trace,
    // in kLine bytes / in lineSize bytes. Nothing when the handle is not
    // open or its trace is off.
    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void LogLine(size_t lineSize, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));

    // Records a code that is not 0 as the handle's last error; the code.
    int Fail(int code) const;

    // An answer to request Code that lacks bytes the call needs (got of
    // need): writes that reason to the trace, since callers see it as the
    // same 252 as no answer at all, and returns code::kResponseTooShort.
    int ShortAnswer(BYTE Code, int got, int need) const;

    // One exchange through the registry that also checks the response's
    // size: when the reader answered 0 with fewer than minRespLen bytes the
    // exchange counts as failed (code::kResponseTooShort). piRespLen, when
    // given, receives the bytes received (0 when nothing arrived).
    int Exchange(BYTE* pRequest, short ReqLen, BYTE* pResponse, int minRespLen,
                 int* piRespLen = nullptr) const;

private:
    VlinkRef ref_;
};

// The interface code for an exchange code: the code itself when it is one of
// the twelve interface codes, else -2000.
int ErrorMapping(int code);

// Copies a NUL-terminated text into a caller buffer of n bytes: at most n
// bytes, the rest of the n filled with NUL, and the last byte NUL when the
// text does not fit (cut to n - 1 bytes, even inside a two-byte character).
// A buffer of n <= 0 bytes is left alone.
void lCopyOutText(char* dest, int n, const char* text);

// The reader opening sequence: open-reader request, the card mode (CPC
// variant), the card-tuning record, the scan group. Returns the open-reader
// exchange code; the later steps do not change it.
int lOpenReader(const TApiCall& call);

// Requests 97, 98, 99 without a trace line or last error; the exchange code.
// Success of 98 and 99 updates the process-wide unit and mask.
int lResetRF(const TApiCall& call);
int lSelectRWUnit(const TApiCall& call, BYTE Unit);
int lSetScanRWUnits(const TApiCall& call, BYTE Units);

// The unit and scan mask set by the last successful request 98 and 99 of the
// process, whichever handle sent it.
BYTE lCurrentChn();
BYTE lCurrentMask();

// Opens the card in the field: the card type, or -1 (no card) or -2000; the
// four serial bytes and their count on success. A failure is recorded as the
// handle's last error.
int lOpenCard(const TApiCall& call, BYTE* pCardSerialNum, int* piCardSerialNumLength);
// Request 24; a failure is recorded as the last error. The exchange code.
int lCloseCard(const TApiCall& call);

// Types a processor card by the files it has: 3 or 4, and in the CPC variant
// 0 when it has neither card file.
int CheckCPUType(const TApiCall& call);
// The master file and the application directory of the processor cards.
constexpr WORD kFileMF = 0x3F00;
constexpr WORD kFileDF01 = 0xDF01;
// SELECT by file identifier (request 86): 0 on success (status 9000 or 0000),
// the exchange code when that is not 0, else the status word.
int CPUSelectFile(const TApiCall& call, WORD FileId);
// The SELECT-by-file-identifier APDU, 00 A4 00 00 02 and the identifier high
// byte first, and the result rule every selection shares (card or SAM).
constexpr int kSelectApduLen = 7;
void lSelectApdu(WORD FileId, BYTE* pApdu);
int lSelectResult(int rc, WORD sw);

// One APDU to the processor card (request 165) / to the SAM in reader socket
// iSocket (request 166; iSocket counts from 1 and is already mapped).
// *pStatus receives SW1 * 256 + SW2 as the reader reported it (0 when the
// response did not carry it), pReply up to iReplyMax bytes of reply data and
// *piReplyLen their count (0 on failure). Returns the exchange code, or
// code::kResponseTooShort when the reply length field claims more than
// arrived or than iReplyMax.
int CPUCCommand(const TApiCall& call, const BYTE* pCommand, int iCmdLen, WORD* pStatus,
                BYTE* pReply, int iReplyMax, int* piReplyLen);
int SamCommand(const TApiCall& call, int iSocket, const BYTE* pCommand, int iCmdLen, WORD* pStatus,
               BYTE* pReply, int iReplyMax, int* piReplyLen);

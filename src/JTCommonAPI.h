// Internal operations of the common reader API that the variant units use.
//
// The exported JT_ functions of both variants are defined in JTCommonAPI.cpp;
// this header gives the variant units (block access, card files, pass-card
// functions) the shared steps underneath: the error mapping, the text
// copy-out rule, the reader opening sequence, the card open and close steps,
// file selection and one-APDU exchanges with the card and a SAM. None of them
// writes a trace line. All run on the caller's thread and may run on several
// threads at once.
#pragma once

#include "incl/ctypes.h"

// The interface code for an exchange code: the code itself when it is one of
// the twelve interface codes, else -2000.
int ErrorMapping(int code);

// Copies a NUL-terminated text into a caller buffer of n bytes: at most n
// bytes, the rest of the n filled with NUL, and the last byte NUL when the
// text does not fit (cut to n - 1 bytes, even inside a two-byte character).
// A buffer of n <= 0 bytes is left alone.
void lCopyOutText(char* dest, int n, const char* text);

// One exchange through the registry that also checks the response's size:
// when the reader answered 0 with fewer than minRespLen bytes the exchange
// counts as failed (pxd::kIncompleteResponse). piRespLen, when given,
// receives the bytes received (0 when nothing arrived).
int lExchange(int nHandle, BYTE* pRequest, short ReqLen, BYTE* pResponse, int minRespLen,
              int* piRespLen = nullptr);

// The reader opening sequence: open-reader request, the card mode (CPC
// variant), the card-tuning record, the scan group. Returns the open-reader
// exchange code; the later steps do not change it.
int lOpenReader(int nHandle);

// Requests 97, 98, 99 without a trace line or last error; the exchange code.
// Success of 98 and 99 updates the process-wide unit and mask.
int lResetRF(int nHandle);
int lSelectRWUnit(int nHandle, BYTE Unit);
int lSetScanRWUnits(int nHandle, BYTE Units);

// The unit and scan mask set by the last successful request 98 and 99 of the
// process, whichever handle sent it.
BYTE lCurrentChn();
BYTE lCurrentMask();

// Opens the card in the field: the card type, or -1 (no card) or -2000; the
// four serial bytes and their count on success. A failure is recorded as the
// handle's last error.
int lOpenCard(int nHandle, BYTE* pCardSerialNum, int* piCardSerialNumLength);
// Request 24; a failure is recorded as the last error. The exchange code.
int lCloseCard(int nHandle);

// Types a processor card by the files it has: 3 or 4, and in the CPC variant
// 0 when it has neither card file.
int CheckCPUType(int nHandle);
// SELECT by file identifier (request 86): 0 on success (status 9000 or 0000),
// the exchange code when that is not 0, else the status word.
int CPUSelectFile(int nHandle, WORD FileId);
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
// pxd::kIncompleteResponse when the reply length field claims more than
// arrived or than iReplyMax.
int CPUCCommand(int nHandle, const BYTE* pCommand, int iCmdLen, WORD* pStatus, BYTE* pReply,
                int iReplyMax, int* piReplyLen);
int SamCommand(int nHandle, int iSocket, const BYTE* pCommand, int iCmdLen, WORD* pStatus,
               BYTE* pReply, int iReplyMax, int* piReplyLen);

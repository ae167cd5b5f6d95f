// Internal interface of the CPC card functions (CpcDLLAPI.cpp).
//
// The APDU helpers every pass-card function is built on, the key
// diversification of the software authentication, and the process-wide
// pass-card identity. All run on the caller's thread; the identity is the
// only shared state and is copied in and out under its own lock.
#pragma once

#include "incl/ctypes.h"

// Card results (Codes.h): 0, -1000, an exchange code 1..255, a status word
// SW1 * 256 + SW2, or -1 for the status word 0000.
class TApiCall;

// One APDU to the card in the field (request 0xA5): the five header bytes,
// then DataLen bytes of pData (may be null when DataLen is 0). On status 9000
// the reply data is copied to pOut (room for iOutMax bytes) and its length
// stored in *pOutLen; otherwise both are left untouched. A reply longer than
// iOutMax, or than what arrived, fails the command with 252.
int CPUCmdX(const TApiCall& call, const BYTE* pHeader, const BYTE* pData, BYTE DataLen, BYTE* pOut,
            int iOutMax, WORD* pOutLen);

// SELECT by identifier in the SAM in reader socket iSockID (counted from 1,
// already mapped): 0 on status 9000 or 0000, else the exchange code or the
// status word.
int PSamSelectFile(const TApiCall& call, int iSockID, WORD FileId);
// CPUCmdX for the SAM in reader socket iSockID (request 0xA6).
int PSamCmdX(const TApiCall& call, int iSockID, const BYTE* pHeader, const BYTE* pData,
             BYTE DataLen, BYTE* pOut, int iOutMax, WORD* pOutLen);

// The 16-byte block a key is diversified with: the factor, then the
// complement of each of its bytes.
void lDiversifyBlock(const BYTE* pFactor, BYTE* pBlock);
// The child key of a 16-byte parent key for an 8-byte factor: the
// diversification block encrypted under the parent.
void deliveryKeyBySM4(const BYTE* pParentKey, const BYTE* pFactor, BYTE* pChildKey);
// The issuer factor: the first four bytes of the issuer identifier, twice.
void lCpcIssuerFactor(const BYTE* pIssueId, BYTE* pFactor);
// The 8-byte answer to a challenge from a 16-byte cipher result: its first
// half exclusive-or'ed with its second half.
void lCpcFold(const BYTE* pBlock, BYTE* pOut);

// The pass-card identity kept by read_cpc_mf for the authentications,
// process-wide: 8 bytes of issuer identifier and 8 of application number.
void lSetCpcIdentity(const BYTE* pIssueId, const BYTE* pCardAppNo);
void lGetCpcIdentity(BYTE* pIssueId, BYTE* pCardAppNo);

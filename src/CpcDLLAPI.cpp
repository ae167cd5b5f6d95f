// CPC variant: the pass-card functions.
//
// The APDU helpers (CPUCmdX for the card, PSamSelectFile and PSamCmdX for
// the PSAM), the two exported selections, the pass-card file functions
// (identity and short file 2, the four elementary files of the application
// directory, clearing of the trace and fee files) and the external
// authentication of the card, through the PSAM or derived in software with
// SM4 from the root key.
//
// Everything runs on the caller's thread. The only state is the pass-card
// identity, shared by all handles and copied in and out under its own lock.
// Keys come from the key file at each call (CpcKeys) and are wiped, with
// everything derived from them, before the call returns.
#include "CpcDLLAPI.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ApiGuard.h"
#include "Codes.h"
#include "CpcKeys.h"
#include "JTCommonAPI.h"
#include "Vlink.h"
#include "incl/pxdrp.h"
#include "platform/os.h"
#include "sm4.h"

namespace {

using namespace code;

constexpr WORD kExFile = 0xEF01;
constexpr WORD kTraceFile = 0xEF02;
constexpr WORD kEf03 = 0xEF03;
constexpr WORD kFeeFile = 0xEF04;

constexpr int kIdLen = 8;  // issuer identifier, application number
constexpr int kIdentityReadLen = 30;
constexpr int kShortFile2Len = 2;
constexpr int kReadChunk = 128;  // bytes one READ BINARY asks for
constexpr int kGuardedWriteMax = 128;
constexpr int kGuardedFileSize = 512;
// READ and UPDATE BINARY carry the offset in 15 bits of P1 P2: bit 8 of P1
// set would make P1 a short file identifier and address another file. So
// every byte a call reads or writes lies below this offset.
constexpr long long kBinaryOffsetLimit = 0x8000;
// One UPDATE BINARY carries at most this many bytes (Lc is one byte).
constexpr int kMaxWriteLen = 255;
constexpr int kChallengeLen = 8;
constexpr int kBlockLen = 16;

// Header bytes CLA INS P1 P2 P3.
constexpr BYTE kReadIdentity[5] = {0x00, 0xB0, 0x81, 0x00, kIdentityReadLen};
constexpr BYTE kReadShortFile2[5] = {0x00, 0xB0, 0x82, 0x00, kShortFile2Len};
constexpr BYTE kUpdateShortFile2Byte1[5] = {0x00, 0xD6, 0x82, 0x01, 0x01};
constexpr BYTE kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, kChallengeLen};
constexpr BYTE kPsamExternalAuth[5] = {0x00, 0x82, 0x00, 0x41, kChallengeLen};
constexpr BYTE kCardExternalAuth[5] = {0x00, 0x82, 0x00, 0x01, kChallengeLen};
constexpr BYTE kPsamDeriveKey[5] = {0x80, 0x1A, 0x48, 0x44, 2 * kIdLen};
constexpr BYTE kPsamEncrypt[5] = {0x80, 0xFA, 0x00, 0x00, kBlockLen};
constexpr BYTE kInsReadBinary = 0xB0;
constexpr BYTE kInsUpdateBinary = 0xD6;

// The pass-card identity: written by read_cpc_mf on any handle, read by the
// authentications. All zero until the first read.
os::Mutex& IdentityMutex() {
    static os::Mutex m;
    return m;
}
BYTE cpcIssueId[kIdLen] = {};
BYTE cpcCardAppNo[kIdLen] = {};

// The card result of a command exchange: its code, or its status word.
int lCommandResult(int rc, WORD sw) {
    if (rc != 0) return rc;
    if (sw == kSwOk) return 0;
    return sw == 0 ? kCardStatusZero : sw;
}

typedef int (*TApduExchange)(const TApiCall& call, int iSockID, const BYTE* pCommand, int iCmdLen,
                             WORD* pStatus, BYTE* pReply, int iReplyMax, int* piReplyLen);

int lCardExchange(const TApiCall& call, int, const BYTE* pCommand, int iCmdLen, WORD* pStatus,
                  BYTE* pReply, int iReplyMax, int* piReplyLen) {
    return CPUCCommand(call, pCommand, iCmdLen, pStatus, pReply, iReplyMax, piReplyLen);
}

// One command to the card or a SAM with the result rule of CPUCmdX.
int lCmdX(TApduExchange exchange, const TApiCall& call, int iSockID, const BYTE* pHeader,
          const BYTE* pData, BYTE DataLen, BYTE* pOut, int iOutMax, WORD* pOutLen) {
    BYTE command[5 + 255];
    std::memcpy(command, pHeader, 5);
    if (DataLen > 0) std::memcpy(command + 5, pData, DataLen);
    // The reply lands here first so that the caller's buffer stays untouched
    // unless the command succeeds.
    BYTE reply[pxd::kExchangeBufSize];
    WORD sw = 0;
    int replyLen = 0;
    int rc = exchange(call, iSockID, command, 5 + DataLen, &sw, reply, sizeof reply, &replyLen);
    int result = lCommandResult(rc, sw);
    if (result == 0 && replyLen > iOutMax) result = kResponseTooShort;
    if (result == 0) {
        std::memcpy(pOut, reply, static_cast<size_t>(replyLen));
        *pOutLen = static_cast<WORD>(replyLen);
    }
    // Replies of the authentication steps carry cipher results.
    SecureWipe(reply, static_cast<size_t>(std::min<int>(std::max(replyLen, 0), sizeof reply)));
    return result;
}

// ---- PSAM ----

// The PSAM's reader socket: the configured CPC socket after the mapping.
int lPsamSocket() { return VlinkSet::MapSAMSlot(VlinkSet::CPCSamSlot()); }

int lPsamSelect(const TApiCall& call, WORD FileId) {
    return PSamSelectFile(call, lPsamSocket(), FileId);
}

int lPsamCmd(const TApiCall& call, const BYTE* pHeader, const BYTE* pData, BYTE DataLen, BYTE* pOut,
             int iOutMax, WORD* pOutLen) {
    return PSamCmdX(call, lPsamSocket(), pHeader, pData, DataLen, pOut, iOutMax, pOutLen);
}

// ---- Pass-card files ----

struct TCpcFile {
    WORD FileId;
    const char* ReadLog;   // trace line of the read function
    const char* WriteLog;  // of the write function; may show offset and length
    bool Guarded;          // writes limited to 128 bytes below offset 512
};

constexpr TCpcFile kExFileDef = {kExFile, "read_cpc_exfile",
                                 "write_cpc_exfile offset %d, length %d", false};
constexpr TCpcFile kTraceFileDef = {kTraceFile, "read_cpc_tracefile",
                                    "write_cpc_tracefile offset %d, length %d", true};
constexpr TCpcFile kEf03Def = {kEf03, "read_cpc_ef03", "write_cpc_ef03", false};
constexpr TCpcFile kFeeFileDef = {kFeeFile, "read_cpc_feeinfo",
                                  "write_cpc_feeinfo offset %d, length %d", true};

void lBinaryHeader(BYTE* pHeader, BYTE Ins, int iOffset, BYTE P3) {
    pHeader[0] = 0x00;
    pHeader[1] = Ins;
    pHeader[2] = static_cast<BYTE>((iOffset >> 8) & 0xFF);
    pHeader[3] = static_cast<BYTE>(iOffset & 0xFF);
    pHeader[4] = P3;
}

// The bytes from iOffset on, iLength of them (none when iLength is 0 or
// less), can be addressed by the offset of READ and UPDATE BINARY. Computed
// in a wider type: offset + length may pass the range of int.
bool lBinaryRangeFits(int iOffset, int iLength) {
    if (iOffset < 0 || iOffset >= kBinaryOffsetLimit) return false;
    const long long end = static_cast<long long>(iOffset) + (iLength > 0 ? iLength : 0);
    return end <= kBinaryOffsetLimit;
}

// Reads iLength bytes from iOffset in chunks of at most 128 bytes. A card
// that returns more than a chunk asked for has the excess dropped, so the
// caller's buffer never receives more than iLength bytes.
int lReadCpcFile(const TApiCall& call, const TCpcFile& file, int iOffset, BYTE* pBuf, int iLength) {
    call.Log("%s", file.ReadLog);
    if (!lBinaryRangeFits(iOffset, iLength)) return kCardRefused;
    int rc = CPUSelectFile(call, file.FileId);
    if (rc != 0) return rc;
    BYTE reply[pxd::kExchangeBufSize];
    int written = 0;
    for (int remaining = iLength, offset = iOffset; remaining > 0;) {
        const int chunk = std::min(remaining, kReadChunk);
        BYTE header[5];
        lBinaryHeader(header, kInsReadBinary, offset, static_cast<BYTE>(chunk));
        WORD got = 0;
        rc = CPUCmdX(call, header, nullptr, 0, reply, sizeof reply, &got);
        if (rc != 0) return rc;
        const int n = std::min<int>(got, chunk);
        std::memcpy(pBuf + written, reply, static_cast<size_t>(n));
        written += n;
        offset += chunk;
        remaining -= chunk;
    }
    return 0;
}

// One UPDATE BINARY of iLength bytes at iOffset.
int lWriteCpcFile(const TApiCall& call, const TCpcFile& file, int iOffset, const BYTE* pData,
                  int iLength) {
    call.Log(file.WriteLog, iOffset, iLength);
    // A negative length would send up to 255 bytes the caller never gave, a
    // longer one only part of the data while reporting success.
    if (iLength < 0 || iLength > kMaxWriteLen || !lBinaryRangeFits(iOffset, iLength)) {
        return kCardRefused;
    }
    if (file.Guarded && (iLength > kGuardedWriteMax || iOffset >= kGuardedFileSize)) {
        return kCardRefused;
    }
    int rc = CPUSelectFile(call, file.FileId);
    if (rc != 0) return rc;
    const BYTE lc = static_cast<BYTE>(iLength);
    BYTE header[5];
    lBinaryHeader(header, kInsUpdateBinary, iOffset, lc);
    BYTE reply[pxd::kExchangeBufSize];
    WORD got = 0;
    return CPUCmdX(call, header, pData, lc, reply, sizeof reply, &got);
}

int lReadCpcMf(const TApiCall& call, BYTE* pIssueId, BYTE* pCardAppNo, BYTE* pByte16,
               BYTE* pBytes17, BYTE* pBytes21, BYTE* pSf2Byte0, BYTE* pSf2Byte1) {
    call.Log("read_cpc_mf");
    // Zeroed: a card that answers with fewer bytes leaves zeros, not stale
    // memory, in the outputs.
    BYTE reply[pxd::kExchangeBufSize] = {};
    WORD got = 0;
    int rc = CPUCmdX(call, kReadIdentity, nullptr, 0, reply, sizeof reply, &got);
    if (rc != 0) return rc;
    lSetCpcIdentity(reply, reply + kIdLen);
    std::memcpy(pIssueId, reply, kIdLen);
    std::memcpy(pCardAppNo, reply + 8, kIdLen);
    *pByte16 = reply[16];
    std::memcpy(pBytes17, reply + 17, 4);
    std::memcpy(pBytes21, reply + 21, 4);

    std::memset(reply, 0, kShortFile2Len);
    rc = CPUCmdX(call, kReadShortFile2, nullptr, 0, reply, sizeof reply, &got);
    if (rc != 0) return rc;
    *pSf2Byte0 = reply[0];
    *pSf2Byte1 = reply[1];
    return 0;
}

int lCpcSwitchRs(const TApiCall& call, int iValue) {
    call.Log("cpc_switchrs");
    const BYTE value = static_cast<BYTE>(iValue & 0xFF);
    BYTE reply[pxd::kExchangeBufSize];
    WORD got = 0;
    return CPUCmdX(call, kUpdateShortFile2Byte1, &value, 1, reply, sizeof reply, &got);
}

// Four UPDATE BINARY commands of 128 zero bytes over the file's 512 bytes.
int lClearFile(const TApiCall& call, WORD FileId) {
    int rc = CPUSelectFile(call, FileId);
    if (rc != 0) return rc;
    const BYTE zeros[kReadChunk] = {};
    BYTE reply[pxd::kExchangeBufSize];
    for (int offset = 0; offset < kGuardedFileSize; offset += kReadChunk) {
        BYTE header[5];
        lBinaryHeader(header, kInsUpdateBinary, offset, kReadChunk);
        WORD got = 0;
        rc = CPUCmdX(call, header, zeros, kReadChunk, reply, sizeof reply, &got);
        if (rc != 0) return rc;
    }
    return 0;
}

int lSetCpcClear(const TApiCall& call) {
    call.Log("set_cpc_clear");
    int rc = lClearFile(call, kTraceFile);
    if (rc != 0) return rc;
    return lClearFile(call, kFeeFile);
}

// ---- Authentication ----

// The card's random number from GET CHALLENGE, in the first half of the
// challenge block; the second half stays zero.
int lCardChallenge(const TApiCall& call, BYTE* pChallengeBlock) {
    BYTE reply[pxd::kExchangeBufSize] = {};
    WORD got = 0;
    int rc = CPUCmdX(call, kGetChallenge, nullptr, 0, reply, sizeof reply, &got);
    if (rc == 0) std::memcpy(pChallengeBlock, reply, kChallengeLen);
    return rc;
}

// The folded SM4 encryption of a challenge block under a key.
void lAnswerChallenge(const BYTE* pKey, const BYTE* pChallengeBlock, BYTE* pAnswer) {
    sm4_context ctx;
    sm4_setkey_enc(&ctx, pKey);
    TSecret<kBlockLen> cipher;
    sm4_crypt_ecb(&ctx, SM4_ENCRYPT, kBlockLen, pChallengeBlock, cipher.b);
    sm4_wipe(&ctx);
    lCpcFold(cipher.b, pAnswer);
}

int lPsamStartUp(const TApiCall& call) {
    call.Log("psamStartUp");
    // A closed handle answers as for every card function; only then the key.
    if (!call.IsOpen()) return kUnknownHandle;
    TCpcKey key;
    if (!lLoadCpcKey(call, kCpcStartUpKey, key.b)) return kCardRefused;
    int rc = lPsamSelect(call, kFileMF);
    if (rc != 0) return rc;
    BYTE reply[pxd::kExchangeBufSize] = {};
    WORD got = 0;
    rc = lPsamCmd(call, kGetChallenge, nullptr, 0, reply, sizeof reply, &got);
    if (rc != 0) return rc;
    BYTE block[kBlockLen] = {};
    std::memcpy(block, reply, kChallengeLen);
    TSecret<kChallengeLen> answer;
    lAnswerChallenge(key.b, block, answer.b);
    rc = lPsamCmd(call, kPsamExternalAuth, answer.b, kChallengeLen, reply, sizeof reply, &got);
    if (rc != 0) return rc;
    return lPsamSelect(call, kFileDF01);
}

int lCardExtendAuth(const TApiCall& call) {
    call.Log("card_extend_auth");
    int rc = lPsamSelect(call, kFileDF01);
    if (rc != 0) return rc;
    BYTE block[kBlockLen] = {};
    rc = lCardChallenge(call, block);
    if (rc != 0) return rc;

    BYTE factors[2 * kIdLen];  // card factor, then issuer factor
    BYTE issueId[kIdLen];
    lGetCpcIdentity(issueId, factors);
    lCpcIssuerFactor(issueId, factors + kIdLen);
    TSecret<pxd::kExchangeBufSize> reply;
    WORD got = 0;
    rc = lPsamCmd(call, kPsamDeriveKey, factors, sizeof factors, reply.b, sizeof reply.b, &got);
    if (rc != 0) return rc;

    std::memset(reply.b, 0, kBlockLen);
    rc = lPsamCmd(call, kPsamEncrypt, block, kBlockLen, reply.b, sizeof reply.b, &got);
    if (rc != 0) return rc;
    TSecret<kChallengeLen> answer;
    lCpcFold(reply.b, answer.b);
    return CPUCmdX(call, kCardExternalAuth, answer.b, kChallengeLen, reply.b, sizeof reply.b, &got);
}

int lCardExtendAuth2(const TApiCall& call) {
    call.Log("card_extend_auth2");
    if (!call.IsOpen()) return kUnknownHandle;
    TCpcKey root;
    if (!lLoadCpcKey(call, kCpcRootKey, root.b)) return kCardRefused;
    BYTE issueId[kIdLen];
    BYTE cardFactor[kIdLen];
    lGetCpcIdentity(issueId, cardFactor);
    BYTE issuerFactor[kIdLen];
    lCpcIssuerFactor(issueId, issuerFactor);
    TCpcKey intermediate;
    deliveryKeyBySM4(root.b, issuerFactor, intermediate.b);
    TCpcKey cardKey;
    deliveryKeyBySM4(intermediate.b, cardFactor, cardKey.b);

    BYTE block[kBlockLen] = {};
    int rc = lCardChallenge(call, block);
    if (rc != 0) return rc;
    TSecret<kChallengeLen> answer;
    lAnswerChallenge(cardKey.b, block, answer.b);
    BYTE reply[pxd::kExchangeBufSize];
    WORD got = 0;
    return CPUCmdX(call, kCardExternalAuth, answer.b, kChallengeLen, reply, sizeof reply, &got);
}

}  // namespace

// ---- Internal interface ----

int CPUCmdX(const TApiCall& call, const BYTE* pHeader, const BYTE* pData, BYTE DataLen, BYTE* pOut,
            int iOutMax, WORD* pOutLen) {
    return lCmdX(lCardExchange, call, 0, pHeader, pData, DataLen, pOut, iOutMax, pOutLen);
}

int PSamCmdX(const TApiCall& call, int iSockID, const BYTE* pHeader, const BYTE* pData,
             BYTE DataLen, BYTE* pOut, int iOutMax, WORD* pOutLen) {
    return lCmdX(SamCommand, call, iSockID, pHeader, pData, DataLen, pOut, iOutMax, pOutLen);
}

int PSamSelectFile(const TApiCall& call, int iSockID, WORD FileId) {
    BYTE command[kSelectApduLen];
    lSelectApdu(FileId, command);
    BYTE reply[pxd::kExchangeBufSize];
    WORD sw = 0;
    int replyLen = 0;
    int rc =
        SamCommand(call, iSockID, command, sizeof command, &sw, reply, sizeof reply, &replyLen);
    return lSelectResult(rc, sw);
}

void lDiversifyBlock(const BYTE* pFactor, BYTE* pBlock) {
    for (int i = 0; i < kIdLen; ++i) {
        pBlock[i] = pFactor[i];
        pBlock[i + kIdLen] = static_cast<BYTE>(~pFactor[i]);
    }
}

void deliveryKeyBySM4(const BYTE* pParentKey, const BYTE* pFactor, BYTE* pChildKey) {
    BYTE block[kBlockLen];
    lDiversifyBlock(pFactor, block);
    sm4_context ctx;
    sm4_setkey_enc(&ctx, pParentKey);
    sm4_crypt_ecb(&ctx, SM4_ENCRYPT, kBlockLen, block, pChildKey);
    sm4_wipe(&ctx);
}

void lCpcIssuerFactor(const BYTE* pIssueId, BYTE* pFactor) {
    std::memcpy(pFactor, pIssueId, 4);
    std::memcpy(pFactor + 4, pIssueId, 4);
}

void lCpcFold(const BYTE* pBlock, BYTE* pOut) {
    for (int i = 0; i < kChallengeLen; ++i) pOut[i] = pBlock[i] ^ pBlock[i + kChallengeLen];
}

void lSetCpcIdentity(const BYTE* pIssueId, const BYTE* pCardAppNo) {
    os::Lock lock(IdentityMutex());
    std::memcpy(cpcIssueId, pIssueId, kIdLen);
    std::memcpy(cpcCardAppNo, pCardAppNo, kIdLen);
}

void lGetCpcIdentity(BYTE* pIssueId, BYTE* pCardAppNo) {
    os::Lock lock(IdentityMutex());
    std::memcpy(pIssueId, cpcIssueId, kIdLen);
    std::memcpy(pCardAppNo, cpcCardAppNo, kIdLen);
}

// ---- Exports ----

TOLLRDR_EXPORT_FN SelectMF(int nHandle) {
    return Guarded(kCardRefused, [&] {
        const TApiCall call(nHandle);
        call.Log("SelectMF");
        return CPUSelectFile(call, kFileMF);
    });
}

TOLLRDR_EXPORT_FN SelectDF(int nHandle) {
    return Guarded(kCardRefused, [&] {
        const TApiCall call(nHandle);
        call.Log("SelectDF");
        return CPUSelectFile(call, kFileDF01);
    });
}

TOLLRDR_EXPORT_FN read_cpc_mf(int nHandle, unsigned char* pIssueId, unsigned char* pCardAppNo,
                              unsigned char* pByte16, unsigned char* pBytes17,
                              unsigned char* pBytes21, unsigned char* pSf2Byte0,
                              unsigned char* pSf2Byte1) {
    return Guarded(kCardRefused, [&] {
        return lReadCpcMf(TApiCall(nHandle), pIssueId, pCardAppNo, pByte16, pBytes17, pBytes21,
                          pSf2Byte0, pSf2Byte1);
    });
}

TOLLRDR_EXPORT_FN cpc_switchrs(int nHandle, int iValue) {
    return Guarded(kCardRefused, [&] { return lCpcSwitchRs(TApiCall(nHandle), iValue); });
}

TOLLRDR_EXPORT_FN read_cpc_exfile(int nHandle, int iOffset, unsigned char* pBuf, int iLength) {
    return Guarded(kCardRefused, [&] {
        return lReadCpcFile(TApiCall(nHandle), kExFileDef, iOffset, pBuf, iLength);
    });
}

TOLLRDR_EXPORT_FN write_cpc_exfile(int nHandle, int iOffset, const unsigned char* pData,
                                   int iLength) {
    return Guarded(kCardRefused, [&] {
        return lWriteCpcFile(TApiCall(nHandle), kExFileDef, iOffset, pData, iLength);
    });
}

TOLLRDR_EXPORT_FN read_cpc_tracefile(int nHandle, int iOffset, unsigned char* pBuf, int iLength) {
    return Guarded(kCardRefused, [&] {
        return lReadCpcFile(TApiCall(nHandle), kTraceFileDef, iOffset, pBuf, iLength);
    });
}

TOLLRDR_EXPORT_FN write_cpc_tracefile(int nHandle, int iOffset, const unsigned char* pData,
                                      int iLength) {
    return Guarded(kCardRefused, [&] {
        return lWriteCpcFile(TApiCall(nHandle), kTraceFileDef, iOffset, pData, iLength);
    });
}

TOLLRDR_EXPORT_FN read_cpc_ef03(int nHandle, int iOffset, unsigned char* pBuf, int iLength) {
    return Guarded(kCardRefused, [&] {
        return lReadCpcFile(TApiCall(nHandle), kEf03Def, iOffset, pBuf, iLength);
    });
}

TOLLRDR_EXPORT_FN write_cpc_ef03(int nHandle, int iOffset, const unsigned char* pData,
                                 int iLength) {
    return Guarded(kCardRefused, [&] {
        return lWriteCpcFile(TApiCall(nHandle), kEf03Def, iOffset, pData, iLength);
    });
}

TOLLRDR_EXPORT_FN read_cpc_feeinfo(int nHandle, int iOffset, unsigned char* pBuf, int iLength) {
    return Guarded(kCardRefused, [&] {
        return lReadCpcFile(TApiCall(nHandle), kFeeFileDef, iOffset, pBuf, iLength);
    });
}

TOLLRDR_EXPORT_FN write_cpc_feeinfo(int nHandle, int iOffset, const unsigned char* pData,
                                    int iLength) {
    return Guarded(kCardRefused, [&] {
        return lWriteCpcFile(TApiCall(nHandle), kFeeFileDef, iOffset, pData, iLength);
    });
}

TOLLRDR_EXPORT_FN set_cpc_clear(int nHandle) {
    return Guarded(kCardRefused, [&] { return lSetCpcClear(TApiCall(nHandle)); });
}

TOLLRDR_EXPORT_FN psamStartUp(int nHandle) {
    return Guarded(kCardRefused, [&] { return lPsamStartUp(TApiCall(nHandle)); });
}

TOLLRDR_EXPORT_FN card_extend_auth(int nHandle) {
    return Guarded(kCardRefused, [&] { return lCardExtendAuth(TApiCall(nHandle)); });
}

TOLLRDR_EXPORT_FN card_extend_auth2(int nHandle) {
    return Guarded(kCardRefused, [&] { return lCardExtendAuth2(TApiCall(nHandle)); });
}

// M1 variant: block access to MIFARE Classic cards.
//
// JT_LoadKey fills the handle's sector-key table; JT_ReadBlock and
// JT_WriteBlock send one 16-byte block request with the key of the block's
// sector and repeat it while the reader answers its retryable code. Keys and
// block data cross the interface as hex text; a text that is not exactly
// hex digits, a sector outside 0..39 or a block outside 0..255 is refused
// before anything is stored or sent. Everything here runs on the caller's
// thread; the key table lives in the handle's link and is reached through
// the registry only. Keys are secrets (Secret.h): the converted key and the
// request records that carried one are wiped here.
#include <cstdio>
#include <cstring>

#include "ApiGuard.h"
#include "Common.h"
#include "JTCommonAPI.h"
#include "Secret.h"
#include "Vlink.h"
#include "incl/pxdrp.h"
#include "incl/wincomms.h"

namespace {

constexpr int kBadArgument = -1000;
constexpr int kOtherError = -2000;
// The reader could not reach the card this time; the same request may work
// when sent again.
constexpr int kRetryableCode = 6;
// Last error of a write whose data text is not 32 hex digits.
constexpr int kBadDataTextCode = 5;

constexpr int kKeyLen = 6;
constexpr int kBlockLen = 16;
constexpr size_t kKeyTextLen = 2 * kKeyLen;
constexpr size_t kBlockTextLen = 2 * kBlockLen;
constexpr int kSectorCount = 40;
constexpr int kSmallSectors = 32;  // sectors of 4 blocks; the rest have 16
constexpr int kBlockCount = 256;   // block numbers travel as one byte

constexpr BYTE kKeyTypeA = 0x00;
constexpr BYTE kKeyTypeB = 0x40;

bool lIsKeyB(int iKeyType) { return iKeyType != 0; }

bool lBlockNumberValid(int BlockNo) { return BlockNo >= 0 && BlockNo < kBlockCount; }

// A block number the request cannot carry: refused as a bad argument, with
// that as the handle's last error.
int lRefuseBlockNumber(int nHandle) {
    VlinkSet::SetLinkLastErr(nHandle, kBadArgument);
    return kBadArgument;
}

// The first block of a sector: the key table is addressed by block number.
BYTE lSectorFirstBlock(int nSec) {
    if (nSec < kSmallSectors) return static_cast<BYTE>(nSec * 4);
    return static_cast<BYTE>(128 + (nSec - kSmallSectors) * 16);
}

// The common head of both block requests: code, block, sector key, key type.
// A handle that is not open leaves the key zero; the exchange then fails
// with -1000 before anything is sent.
template <class Req>
void lFillBlockRequest(Req& req, BYTE code, int nHandle, int nKeyType, int BlockNo) {
    req.Request = code;
    req.BlockNo = static_cast<BYTE>(BlockNo);
    std::memset(req.AccessKey, 0, sizeof req.AccessKey);
    VlinkSet::GetAccessKey(nHandle, lIsKeyB(nKeyType), req.BlockNo, req.AccessKey);
    req.KeyType = lIsKeyB(nKeyType) ? kKeyTypeB : kKeyTypeA;
}

// Sends a block request until the reader answers anything but the retryable
// code, at most iMaxTries times in all; a count below 1 still sends once. A
// success with fewer than minRespLen bytes counts as an incomplete response.
int lSendBlockRequest(int nHandle, BYTE* pRequest, short ReqLen, BYTE* pResponse, int minRespLen,
                      int iMaxTries) {
    const int tries = iMaxTries < 1 ? 1 : iMaxTries;
    int rc = 0;
    for (int i = 0; i < tries; ++i) {
        rc = lExchange(nHandle, pRequest, ReqLen, pResponse, minRespLen);
        if (rc != kRetryableCode) break;
    }
    return rc;
}

int lLoadKey(int nHandle, int iKeyType, int nSec, const char* sData) {
    const size_t len = std::strlen(sData);
    char line[80];
    std::snprintf(line, sizeof line, "Handle %d : LoadKey %d, %d %d", nHandle, iKeyType, nSec,
                  static_cast<int>(len));
    VlinkSet::LogMsg(nHandle, line);
    // Refusals leave the table and the last error as they were.
    if (len != kKeyTextLen || nSec < 0 || nSec >= kSectorCount ||
        !IsHexText(sData, static_cast<int>(kKeyTextLen))) {
        return kBadArgument;
    }
    TSecret<kKeyLen> key;
    AsciiToBin(sData, key.b, static_cast<int>(kKeyTextLen));
    VlinkSet::SetAccessKey(nHandle, lIsKeyB(iKeyType), lSectorFirstBlock(nSec), key.b);
    return 0;
}

int lReadBlock(int nHandle, int nKeyType, int BlockNo, char* DataBlock) {
    char line[80];
    std::snprintf(line, sizeof line, "Handle %d : ReadBlock %d %d", nHandle, nKeyType, BlockNo);
    VlinkSet::LogMsg(nHandle, line);
    if (!lBlockNumberValid(BlockNo)) return lRefuseBlockNumber(nHandle);
    BYTE APIRequQ[pxd::kExchangeBufSize];
    BYTE APIRespQ[pxd::kExchangeBufSize];
    auto& req = *reinterpret_cast<QTSTREADBLOCK*>(APIRequQ);
    lFillBlockRequest(req, pxd::kTstReadBlock, nHandle, nKeyType, BlockNo);

    const int rc =
        lSendBlockRequest(nHandle, APIRequQ, pxd::kTstReadBlockLen, APIRespQ,
                          pxd::kTstReadBlockRespLen, VlinkSet::GetINIParameters()->iM1ReadMAxTries);
    SecureWipe(APIRequQ, pxd::kTstReadBlockLen);
    if (rc != 0) {
        VlinkSet::SetLinkLastErr(nHandle, rc);
        return ErrorMapping(rc);
    }
    const auto& resp = *reinterpret_cast<const STSTREADBLOCK*>(APIRespQ);
    BinToAscii(DataBlock, resp.DataBlock, kBlockLen);
    return 0;
}

int lWriteBlock(int nHandle, int nKeyType, int BlockNo, const char* DataBlock) {
    const size_t len = std::strlen(DataBlock);
    char line[80];
    std::snprintf(line, sizeof line, "Handle %d : WriteBlock %d %d", nHandle, nKeyType, BlockNo);
    VlinkSet::LogMsg(nHandle, line);
    if (len != kBlockTextLen || !IsHexText(DataBlock, static_cast<int>(kBlockTextLen))) {
        VlinkSet::SetLinkLastErr(nHandle, kBadDataTextCode);
        return kBadArgument;
    }
    if (!lBlockNumberValid(BlockNo)) return lRefuseBlockNumber(nHandle);
    BYTE APIRequQ[pxd::kExchangeBufSize];
    BYTE APIRespQ[pxd::kExchangeBufSize];
    auto& req = *reinterpret_cast<QTSTWRITEBLOCK*>(APIRequQ);
    lFillBlockRequest(req, pxd::kTstWriteBlock, nHandle, nKeyType, BlockNo);
    AsciiToBin(DataBlock, req.DataBlock, static_cast<int>(kBlockTextLen));

    const int rc = lSendBlockRequest(nHandle, APIRequQ, pxd::kTstWriteBlockLen, APIRespQ, 0,
                                     VlinkSet::GetINIParameters()->iM1WriteMAxTries);
    // The key, and the data too: a sector trailer written holds keys.
    SecureWipe(APIRequQ, pxd::kTstWriteBlockLen);
    if (rc != 0) VlinkSet::SetLinkLastErr(nHandle, rc);
    return ErrorMapping(rc);
}

}  // namespace

TOLLRDR_EXPORT_FN JT_LoadKey(int nHandle, int iKeyType, int nSec, const char* sData) {
    return Guarded(kOtherError, [&] { return lLoadKey(nHandle, iKeyType, nSec, sData); });
}

TOLLRDR_EXPORT_FN JT_ReadBlock(int nHandle, int nKeyType, int BlockNo, char* DataBlock) {
    return Guarded(kOtherError, [&] { return lReadBlock(nHandle, nKeyType, BlockNo, DataBlock); });
}

TOLLRDR_EXPORT_FN JT_WriteBlock(int nHandle, int nKeyType, int BlockNo, const char* DataBlock) {
    return Guarded(kOtherError, [&] { return lWriteBlock(nHandle, nKeyType, BlockNo, DataBlock); });
}

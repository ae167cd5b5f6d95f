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
#include <cstring>

#include "ApiGuard.h"
#include "Codes.h"
#include "Common.h"
#include "JTCommonAPI.h"
#include "Secret.h"
#include "Vlink.h"
#include "incl/pxdrp.h"
#include "incl/wincomms.h"

namespace {

using namespace code;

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

// The first block of a sector: the key table is addressed by block number.
BYTE lSectorFirstBlock(int nSec) {
    if (nSec < kSmallSectors) return static_cast<BYTE>(nSec * 4);
    return static_cast<BYTE>(128 + (nSec - kSmallSectors) * 16);
}

// The common head of both block requests: code, block, sector key, key type.
// A handle that is not open leaves the key zero; the exchange then fails
// with -1000 before anything is sent.
template <class Req>
Req& lBlockRequest(pxd::TExchange& x, BYTE requestCode, const TApiCall& call, int nKeyType,
                   int BlockNo) {
    Req& req = x.Request<Req>(requestCode);
    req.BlockNo = static_cast<BYTE>(BlockNo);
    std::memset(req.AccessKey, 0, sizeof req.AccessKey);
    VlinkSet::GetAccessKey(call.Link(), lIsKeyB(nKeyType), req.BlockNo, req.AccessKey);
    req.KeyType = lIsKeyB(nKeyType) ? kKeyTypeB : kKeyTypeA;
    return req;
}

// Sends a block request until the reader answers anything but the retryable
// code, at most iMaxTries times in all; a count below 1 still sends once. A
// success with fewer than minRespLen bytes counts as an incomplete response.
// The request, which carries a key, is wiped afterwards.
int lSendBlockRequest(const TApiCall& call, pxd::TExchange& x, short ReqLen, int minRespLen,
                      int iMaxTries) {
    const int tries = iMaxTries < 1 ? 1 : iMaxTries;
    int rc = 0;
    for (int i = 0; i < tries; ++i) {
        rc = call.Exchange(x.APIRequQ, ReqLen, x.APIRespQ, minRespLen);
        if (rc != kRcM1Retry) break;
    }
    SecureWipe(x.APIRequQ, static_cast<size_t>(ReqLen));
    return rc;
}

int lLoadKey(int nHandle, int iKeyType, int nSec, const char* sData) {
    const size_t len = std::strlen(sData);
    const TApiCall call(nHandle);
    call.Log("LoadKey %d, %d %d", iKeyType, nSec, static_cast<int>(len));
    // Refusals leave the table and the last error as they were.
    if (len != kKeyTextLen || nSec < 0 || nSec >= kSectorCount ||
        !IsHexText(sData, static_cast<int>(kKeyTextLen))) {
        return kBadArgument;
    }
    TSecret<kKeyLen> key;
    AsciiToBin(sData, key.b, static_cast<int>(kKeyTextLen));
    VlinkSet::SetAccessKey(call.Link(), lIsKeyB(iKeyType), lSectorFirstBlock(nSec), key.b);
    return 0;
}

int lReadBlock(int nHandle, int nKeyType, int BlockNo, char* DataBlock) {
    const TApiCall call(nHandle);
    call.Log("ReadBlock %d %d", nKeyType, BlockNo);
    // A block number the request cannot carry is refused, as a bad argument.
    if (!lBlockNumberValid(BlockNo)) return call.Fail(kBadArgument);
    pxd::TExchange x;
    lBlockRequest<QTSTREADBLOCK>(x, pxd::kTstReadBlock, call, nKeyType, BlockNo);
    const int rc = lSendBlockRequest(call, x, pxd::kTstReadBlockLen, pxd::kTstReadBlockRespLen,
                                     VlinkSet::GetINIParameters()->iM1ReadMAxTries);
    if (rc != 0) return ErrorMapping(call.Fail(rc));
    BinToAscii(DataBlock, x.Response<STSTREADBLOCK>().DataBlock, kBlockLen);
    return 0;
}

int lWriteBlock(int nHandle, int nKeyType, int BlockNo, const char* DataBlock) {
    const size_t len = std::strlen(DataBlock);
    const TApiCall call(nHandle);
    call.Log("WriteBlock %d %d", nKeyType, BlockNo);
    if (len != kBlockTextLen || !IsHexText(DataBlock, static_cast<int>(kBlockTextLen))) {
        call.Fail(kBadDataTextCode);
        return kBadArgument;
    }
    if (!lBlockNumberValid(BlockNo)) return call.Fail(kBadArgument);
    pxd::TExchange x;
    auto& req = lBlockRequest<QTSTWRITEBLOCK>(x, pxd::kTstWriteBlock, call, nKeyType, BlockNo);
    AsciiToBin(DataBlock, req.DataBlock, static_cast<int>(kBlockTextLen));
    // The key is wiped with the request, and the data too: a sector trailer
    // written holds keys.
    const int rc = lSendBlockRequest(call, x, pxd::kTstWriteBlockLen, 0,
                                     VlinkSet::GetINIParameters()->iM1WriteMAxTries);
    return ErrorMapping(call.Fail(rc));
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

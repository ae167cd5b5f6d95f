// CPC variant: the reader's own card-file requests.
//
// JT_ReadFile and JT_WriteFile (interface codes, last error kept) and
// ReadCardFile and WriteCardFile (raw results) name a file by its two-byte
// identifier and move whole 16-byte blocks through requests 0x13 and 0x14;
// both pairs share lReadCardFile and lWriteCardFile. Everything runs on the
// caller's thread and keeps no state.
#include <cstring>

#include "ApiGuard.h"
#include "Codes.h"
#include "JTCommonAPI.h"
#include "Vlink.h"
#include "build_traits.h"
#include "incl/pxdrp.h"

namespace {

using namespace code;

constexpr int kMaxBlocks = 15;
constexpr int kBlockLen = 16;

// Raw results of the file requests besides the exchange codes.
constexpr int kTooManyBlocks = 5;
constexpr int kOtherBlockCount = 7;
constexpr int kZeroHighByteRefused = 8;

// Windows builds refuse a write to an identifier whose high byte is 0
// (result 8, nothing sent, no last error); Linux builds send it. This is the
// one place that decides.
constexpr bool kRefuseZeroHighByteWrite = kRefuseWriteHighByteZero;  // build_traits.h

// The response bytes up to and including the block count.
constexpr int kCardFileRespHead = pxd::kReadCardFileDataAt;

// The JT_ pair records a failure as the last error; the raw pair does not.
enum class TLastErr { Keep, Leave };

int lFileFail(const TApiCall& call, TLastErr lastErr, int rc) {
    return lastErr == TLastErr::Keep ? call.Fail(rc) : rc;
}

// Reads BlockCount blocks from block Position of the file. The data is taken
// only when the reader returns the count asked for, and only as many bytes
// as that count holds.
int lReadCardFile(const TApiCall& call, const MAID& Maid, BYTE Position, BYTE BlockCount,
                  BYTE* pCountOut, BYTE* pData, TLastErr lastErr) {
    if (BlockCount > kMaxBlocks) return kTooManyBlocks;
    pxd::TExchange x;
    auto& req = x.Request<QREADCARDFILE>(pxd::kReadCardFile);
    req.Position = Position;
    req.FileId = Maid;
    req.BlockCount = BlockCount;

    int respLen = 0;
    int rc =
        call.Exchange(x.APIRequQ, pxd::kReadCardFileLen, x.APIRespQ, kCardFileRespHead, &respLen);
    const auto& resp = x.Response<SREADCARDFILE>();
    if (rc == 0 && resp.BlockCount != BlockCount) rc = kOtherBlockCount;
    if (rc == 0 && respLen < kCardFileRespHead + BlockCount * kBlockLen) {
        rc = call.ShortAnswer(pxd::kReadCardFile, respLen,
                              kCardFileRespHead + BlockCount * kBlockLen);
    }
    if (rc != 0) {
        *pCountOut = 0;
        return lFileFail(call, lastErr, rc);
    }
    *pCountOut = BlockCount;
    std::memcpy(pData, resp.Data, static_cast<size_t>(BlockCount) * kBlockLen);
    return 0;
}

// Writes BlockCount blocks of pData at block Position of the file; the
// count out is what the reader reports.
int lWriteCardFile(const TApiCall& call, const MAID& Maid, BYTE Position, const BYTE* pData,
                   BYTE BlockCount, BYTE* pCountOut, TLastErr lastErr) {
    if (BlockCount > kMaxBlocks) return kTooManyBlocks;
    if (kRefuseZeroHighByteWrite && Maid.Id[1] == 0) return kZeroHighByteRefused;
    pxd::TExchange x;
    auto& req = x.Request<QWRITECARDFILE>(pxd::kWriteCardFile);
    req.Position = Position;
    req.FileId = Maid;
    req.BlockCount = BlockCount;
    const size_t dataLen = static_cast<size_t>(BlockCount) * kBlockLen;
    std::memcpy(req.Data, pData, dataLen);

    const short reqLen = static_cast<short>(pxd::kWriteCardFileHead + dataLen);
    const int rc = call.Exchange(x.APIRequQ, reqLen, x.APIRespQ, kCardFileRespHead);
    if (rc != 0) {
        *pCountOut = 0;
        return lFileFail(call, lastErr, rc);
    }
    *pCountOut = x.Response<SWRITECARDFILE>().BlockCount;
    return 0;
}

// The identifier's low 16 bits, low byte first.
MAID lMaidOf(int iFileId) {
    MAID maid;
    maid.Id[0] = static_cast<BYTE>(iFileId & 0xFF);
    maid.Id[1] = static_cast<BYTE>((iFileId >> 8) & 0xFF);
    return maid;
}

MAID lMaidAt(const unsigned char* pMaid) {
    MAID maid;
    std::memcpy(maid.Id, pMaid, sizeof maid.Id);
    return maid;
}

int lJTReadFile(int nHandle, int iFileId, int iValue, int iPosition, int iBlockCount, BYTE* pData) {
    const TApiCall call(nHandle);
    call.Log("JT_ReadFile 0x%04X, %d, %d, %d", static_cast<unsigned>(iFileId), iValue, iPosition,
             iBlockCount);
    BYTE count = 0;
    return ErrorMapping(lReadCardFile(call, lMaidOf(iFileId), static_cast<BYTE>(iPosition),
                                      static_cast<BYTE>(iBlockCount), &count, pData,
                                      TLastErr::Keep));
}

int lJTWriteFile(int nHandle, int iFileId, int iValue, int iPosition, int iBlockCount,
                 const BYTE* pData) {
    const TApiCall call(nHandle);
    call.Log("JT_WriteFile 0x%04X, %d, %d, %d", static_cast<unsigned>(iFileId), iValue, iPosition,
             iBlockCount);
    BYTE count = 0;
    return ErrorMapping(lWriteCardFile(call, lMaidOf(iFileId), static_cast<BYTE>(iPosition), pData,
                                       static_cast<BYTE>(iBlockCount), &count, TLastErr::Keep));
}

void lLogRawFileCall(const TApiCall& call, const char* name, const MAID& Maid, int iPosition,
                     int iBlockCount) {
    call.Log("%s 0x%02X%02X, %d, %d", name, Maid.Id[1], Maid.Id[0], iPosition & 0xFF,
             iBlockCount & 0xFF);
}

int lRawReadCardFile(int nHandle, const unsigned char* pMaid, int iPosition, int iBlockCount,
                     BYTE* pCountOut, BYTE* pData) {
    const TApiCall call(nHandle);
    const MAID maid = lMaidAt(pMaid);
    lLogRawFileCall(call, "ReadCardFile", maid, iPosition, iBlockCount);
    return lReadCardFile(call, maid, static_cast<BYTE>(iPosition), static_cast<BYTE>(iBlockCount),
                         pCountOut, pData, TLastErr::Leave);
}

int lRawWriteCardFile(int nHandle, const unsigned char* pMaid, int iPosition, const BYTE* pData,
                      int iBlockCount, BYTE* pCountOut) {
    const TApiCall call(nHandle);
    const MAID maid = lMaidAt(pMaid);
    lLogRawFileCall(call, "WriteCardFile", maid, iPosition, iBlockCount);
    return lWriteCardFile(call, maid, static_cast<BYTE>(iPosition), pData,
                          static_cast<BYTE>(iBlockCount), pCountOut, TLastErr::Leave);
}

}  // namespace

TOLLRDR_EXPORT_FN JT_ReadFile(int nHandle, int iFileId, int iValue, int iPosition, int iBlockCount,
                              unsigned char* pData) {
    return Guarded(kOtherError, [&] {
        return lJTReadFile(nHandle, iFileId, iValue, iPosition, iBlockCount, pData);
    });
}

TOLLRDR_EXPORT_FN JT_WriteFile(int nHandle, int iFileId, int iValue, int iPosition, int iBlockCount,
                               const unsigned char* pData) {
    return Guarded(kOtherError, [&] {
        return lJTWriteFile(nHandle, iFileId, iValue, iPosition, iBlockCount, pData);
    });
}

TOLLRDR_EXPORT_FN ReadCardFile(int nHandle, int /*iReserved*/, const unsigned char* pMaid,
                               int iPosition, int iBlockCount, unsigned char* pCountOut,
                               unsigned char* pData) {
    return Guarded(kOtherError, [&] {
        return lRawReadCardFile(nHandle, pMaid, iPosition, iBlockCount, pCountOut, pData);
    });
}

TOLLRDR_EXPORT_FN WriteCardFile(int nHandle, int /*iReserved*/, const unsigned char* pMaid,
                                int iPosition, const unsigned char* pData, int iBlockCount,
                                unsigned char* pCountOut) {
    return Guarded(kOtherError, [&] {
        return lRawWriteCardFile(nHandle, pMaid, iPosition, pData, iBlockCount, pCountOut);
    });
}

// CPC variant: the reader's own card-file requests.
//
// JT_ReadFile and JT_WriteFile (interface codes, last error kept) and
// ReadCardFile and WriteCardFile (raw results) name a file by its two-byte
// identifier and move whole 16-byte blocks through requests 0x13 and 0x14;
// both pairs share lReadCardFile and lWriteCardFile. Everything runs on the
// caller's thread and keeps no state.
#include <cstdio>
#include <cstring>

#include "ApiGuard.h"
#include "JTCommonAPI.h"
#include "Vlink.h"
#include "build_traits.h"
#include "incl/pxdrp.h"

namespace {

constexpr int kOtherError = -2000;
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

void lLogLine(int nHandle, const char* line) { VlinkSet::LogMsg(nHandle, line); }

void lKeepLastErr(bool bKeepLastErr, int nHandle, int code) {
    if (bKeepLastErr) VlinkSet::SetLinkLastErr(nHandle, code);
}

// Reads BlockCount blocks from block Position of the file. The data is taken
// only when the reader returns the count asked for, and only as many bytes
// as that count holds.
int lReadCardFile(int nHandle, const MAID* pMaid, BYTE Position, BYTE BlockCount, BYTE* pCountOut,
                  BYTE* pData, bool bKeepLastErr = true) {
    if (BlockCount > kMaxBlocks) return kTooManyBlocks;
    BYTE APIRequQ[pxd::kExchangeBufSize];
    BYTE APIRespQ[pxd::kExchangeBufSize];
    auto& req = *reinterpret_cast<QREADCARDFILE*>(APIRequQ);
    req.Request = pxd::kReadCardFile;
    req.Position = Position;
    req.FileId = *pMaid;
    req.BlockCount = BlockCount;

    int respLen = 0;
    int rc =
        lExchange(nHandle, APIRequQ, pxd::kReadCardFileLen, APIRespQ, kCardFileRespHead, &respLen);
    const auto& resp = *reinterpret_cast<const SREADCARDFILE*>(APIRespQ);
    if (rc == 0 && resp.BlockCount != BlockCount) rc = kOtherBlockCount;
    if (rc == 0 && respLen < kCardFileRespHead + BlockCount * kBlockLen) {
        rc = pxd::kIncompleteResponse;
    }
    if (rc != 0) {
        *pCountOut = 0;
        lKeepLastErr(bKeepLastErr, nHandle, rc);
        return rc;
    }
    *pCountOut = BlockCount;
    std::memcpy(pData, resp.Data, static_cast<size_t>(BlockCount) * kBlockLen);
    return 0;
}

// Writes BlockCount blocks of pData at block Position of the file; the
// count out is what the reader reports.
int lWriteCardFile(int nHandle, const MAID* pMaid, BYTE Position, const BYTE* pData,
                   BYTE BlockCount, BYTE* pCountOut, bool bKeepLastErr = true) {
    if (BlockCount > kMaxBlocks) return kTooManyBlocks;
    if (kRefuseZeroHighByteWrite && pMaid->Id[1] == 0) return kZeroHighByteRefused;
    BYTE APIRequQ[pxd::kExchangeBufSize];
    BYTE APIRespQ[pxd::kExchangeBufSize];
    auto& req = *reinterpret_cast<QWRITECARDFILE*>(APIRequQ);
    req.Request = pxd::kWriteCardFile;
    req.Position = Position;
    req.FileId = *pMaid;
    req.BlockCount = BlockCount;
    const size_t dataLen = static_cast<size_t>(BlockCount) * kBlockLen;
    std::memcpy(req.Data, pData, dataLen);

    const short reqLen = static_cast<short>(pxd::kWriteCardFileHead + dataLen);
    int rc = lExchange(nHandle, APIRequQ, reqLen, APIRespQ, kCardFileRespHead);
    if (rc != 0) {
        lKeepLastErr(bKeepLastErr, nHandle, rc);
        *pCountOut = 0;
        return rc;
    }
    *pCountOut = reinterpret_cast<const SWRITECARDFILE*>(APIRespQ)->BlockCount;
    return 0;
}

// The identifier's low 16 bits, low byte first.
MAID lMaidOf(int iFileId) {
    MAID maid;
    maid.Id[0] = static_cast<BYTE>(iFileId & 0xFF);
    maid.Id[1] = static_cast<BYTE>((iFileId >> 8) & 0xFF);
    return maid;
}

int lJTReadFile(int nHandle, int iFileId, int iValue, int iPosition, int iBlockCount, BYTE* pData) {
    char line[80];
    std::snprintf(line, sizeof line, "Handle %d : JT_ReadFile 0x%04X, %d, %d, %d", nHandle,
                  static_cast<unsigned>(iFileId), iValue, iPosition, iBlockCount);
    lLogLine(nHandle, line);
    const MAID maid = lMaidOf(iFileId);
    BYTE count = 0;
    return ErrorMapping(lReadCardFile(nHandle, &maid, static_cast<BYTE>(iPosition),
                                      static_cast<BYTE>(iBlockCount), &count, pData));
}

int lJTWriteFile(int nHandle, int iFileId, int iValue, int iPosition, int iBlockCount,
                 const BYTE* pData) {
    char line[80];
    std::snprintf(line, sizeof line, "Handle %d : JT_WriteFile 0x%04X, %d, %d, %d", nHandle,
                  static_cast<unsigned>(iFileId), iValue, iPosition, iBlockCount);
    lLogLine(nHandle, line);
    const MAID maid = lMaidOf(iFileId);
    BYTE count = 0;
    return ErrorMapping(lWriteCardFile(nHandle, &maid, static_cast<BYTE>(iPosition), pData,
                                       static_cast<BYTE>(iBlockCount), &count));
}

void lLogRawFileCall(int nHandle, const char* name, const BYTE* pMaid, int iPosition,
                     int iBlockCount) {
    char line[80];
    std::snprintf(line, sizeof line, "Handle %d : %s 0x%02X%02X, %d, %d", nHandle, name, pMaid[1],
                  pMaid[0], iPosition & 0xFF, iBlockCount & 0xFF);
    lLogLine(nHandle, line);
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
        lLogRawFileCall(nHandle, "ReadCardFile", pMaid, iPosition, iBlockCount);
        return lReadCardFile(nHandle, reinterpret_cast<const MAID*>(pMaid),
                             static_cast<BYTE>(iPosition), static_cast<BYTE>(iBlockCount),
                             pCountOut, pData, false);
    });
}

TOLLRDR_EXPORT_FN WriteCardFile(int nHandle, int /*iReserved*/, const unsigned char* pMaid,
                                int iPosition, const unsigned char* pData, int iBlockCount,
                                unsigned char* pCountOut) {
    return Guarded(kOtherError, [&] {
        lLogRawFileCall(nHandle, "WriteCardFile", pMaid, iPosition, iBlockCount);
        return lWriteCardFile(nHandle, reinterpret_cast<const MAID*>(pMaid),
                              static_cast<BYTE>(iPosition), pData, static_cast<BYTE>(iBlockCount),
                              pCountOut, false);
    });
}

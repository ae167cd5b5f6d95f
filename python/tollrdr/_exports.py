"""The exported functions of the libraries: the one table of their C
signatures and of the variants that export them.

Each row is written the way ``tollrdr.h`` declares the function, so a test
compares the two text for text (and the variants with ``src/exports.list``).
The ctypes prototypes are built from these rows and nothing else.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass


@dataclass(frozen=True)
class Export:
    """One exported function: its name, which variants export it, and its
    parameters as ``tollrdr.h`` writes them."""

    name: str
    variants: frozenset[str]
    parameters: str

    @property
    def parameter_types(self) -> tuple[str, ...]:
        """The C types of the parameters, e.g. ``("int", "char*")``."""
        return tuple(p.rsplit(" ", 1)[0] for p in self.parameters.split(", "))

    @property
    def argtypes(self) -> tuple[type, ...]:
        """The ctypes prototype of the parameters."""
        return tuple(_CTYPES[t] for t in self.parameter_types)


_CTYPES: dict[str, type] = {
    "int": ctypes.c_int,
    "int*": ctypes.POINTER(ctypes.c_int),
    "char*": ctypes.c_char_p,
    "const char*": ctypes.c_char_p,
    "unsigned char": ctypes.c_ubyte,
    "unsigned char*": ctypes.POINTER(ctypes.c_ubyte),
    "const unsigned char*": ctypes.POINTER(ctypes.c_ubyte),
}

_ALL = frozenset({"m1", "cpc"})
_M1 = frozenset({"m1"})
_CPC = frozenset({"cpc"})

EXPORTS: tuple[Export, ...] = (
    Export("JT_OpenReader", _ALL, "int nMode, const char* sParas1"),
    Export("JT_CloseReader", _ALL, "int nHandle"),
    Export(
        "JT_ReaderVersion",
        _ALL,
        "int nHandle, char* HardwareId, int iRHardwareId, char* sReaderVersion, int iRVerMaxLength",
    ),
    Export("JT_GetStatus", _ALL, "int iHandle, int* pStatusCode"),
    Export("JT_ResetRF", _ALL, "int nHandle"),
    Export("JT_SelectRWUnit", _ALL, "int nHandle, unsigned char Unit"),
    Export("JT_SetScanRWUnits", _ALL, "int nHandle, unsigned char Units"),
    Export(
        "JT_LEDDisplay",
        _ALL,
        "int nHandle, unsigned char cRed, unsigned char cGreen, unsigned char cBlue",
    ),
    Export("JT_AudioControl", _ALL, "int nHandle, unsigned char cTimes, unsigned char cVoice"),
    Export("JT_OpenCard", _ALL, "int nHandle, int* pCardPlace, char* sPhysicalCardNo"),
    Export("JT_CloseCard", _ALL, "int nHandle"),
    Export(
        "JT_CPUCommand",
        _ALL,
        "int nHandle, const char* pCommand, int iLenCmd, unsigned char* pReply, int* piLenRep",
    ),
    Export("JT_SamReset", _ALL, "int nHandle, int iSockID, int iProtocolType"),
    Export(
        "JT_SamCommand",
        _ALL,
        "int nHandle, int iSockID, const char* pCommand, int iLenCmd, unsigned char* pReply, "
        "int* piLenRep",
    ),
    Export("JT_GetStatusMsg", _ALL, "int nStatusCode, char* sStatusMsg, int nStatusMsgLen"),
    Export("JT_GetLastError", _ALL, "int nHandle"),
    Export("JT_GetVersion", _ALL, "char* sVersion, int nVerLen"),
    Export("JT_SetInitPPS", _ALL, "int nHandle, const char* sPPS"),
    Export("JT_SetInitTimeOut", _ALL, "int nHandle, const char* sTimeOut"),
    # M1 variant: MIFARE Classic blocks.
    Export("JT_LoadKey", _M1, "int nHandle, int iKeyType, int nSec, const char* sData"),
    Export("JT_ReadBlock", _M1, "int nHandle, int nKeyType, int BlockNo, char* DataBlock"),
    Export("JT_WriteBlock", _M1, "int nHandle, int nKeyType, int BlockNo, const char* DataBlock"),
    # CPC variant: card files.
    Export(
        "JT_ReadFile",
        _CPC,
        "int nHandle, int iFileId, int iValue, int iPosition, int iBlockCount, unsigned char* pData",
    ),
    Export(
        "JT_WriteFile",
        _CPC,
        "int nHandle, int iFileId, int iValue, int iPosition, int iBlockCount, "
        "const unsigned char* pData",
    ),
    Export(
        "ReadCardFile",
        _CPC,
        "int nHandle, int iReserved, const unsigned char* pMaid, int iPosition, int iBlockCount, "
        "unsigned char* pCountOut, unsigned char* pData",
    ),
    Export(
        "WriteCardFile",
        _CPC,
        "int nHandle, int iReserved, const unsigned char* pMaid, int iPosition, "
        "const unsigned char* pData, int iBlockCount, unsigned char* pCountOut",
    ),
    Export("SelectMF", _CPC, "int nHandle"),
    Export("SelectDF", _CPC, "int nHandle"),
    # CPC variant: the pass card.
    Export(
        "read_cpc_mf",
        _CPC,
        "int nHandle, unsigned char* pIssueId, unsigned char* pCardAppNo, unsigned char* pByte16, "
        "unsigned char* pBytes17, unsigned char* pBytes21, unsigned char* pSf2Byte0, "
        "unsigned char* pSf2Byte1",
    ),
    Export("cpc_switchrs", _CPC, "int nHandle, int iValue"),
    Export("read_cpc_exfile", _CPC, "int nHandle, int iOffset, unsigned char* pBuf, int iLength"),
    Export(
        "write_cpc_exfile",
        _CPC,
        "int nHandle, int iOffset, const unsigned char* pData, int iLength",
    ),
    Export(
        "read_cpc_tracefile", _CPC, "int nHandle, int iOffset, unsigned char* pBuf, int iLength"
    ),
    Export(
        "write_cpc_tracefile",
        _CPC,
        "int nHandle, int iOffset, const unsigned char* pData, int iLength",
    ),
    Export("read_cpc_ef03", _CPC, "int nHandle, int iOffset, unsigned char* pBuf, int iLength"),
    Export(
        "write_cpc_ef03",
        _CPC,
        "int nHandle, int iOffset, const unsigned char* pData, int iLength",
    ),
    Export("read_cpc_feeinfo", _CPC, "int nHandle, int iOffset, unsigned char* pBuf, int iLength"),
    Export(
        "write_cpc_feeinfo",
        _CPC,
        "int nHandle, int iOffset, const unsigned char* pData, int iLength",
    ),
    Export("set_cpc_clear", _CPC, "int nHandle"),
    Export("psamStartUp", _CPC, "int nHandle"),
    Export("card_extend_auth", _CPC, "int nHandle"),
    Export("card_extend_auth2", _CPC, "int nHandle"),
)


def exports_of(variant: str) -> tuple[Export, ...]:
    """The rows a variant's library exports."""
    return tuple(e for e in EXPORTS if variant in e.variants)

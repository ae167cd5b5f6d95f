"""The exported functions of the libraries: the one table of their C
signatures and of how their results are read.

Each row is written the way ``tollrdr.h`` declares the function, so a test
compares the two text for text (and the variants with ``src/exports.list``).
The ctypes prototypes are built from these rows and nothing else.
"""

from __future__ import annotations

import ctypes
import enum
from dataclasses import dataclass


class Result(enum.Enum):
    """How a function's ``int`` result is read."""

    INTERFACE = "interface code"  # 0 or a negative interface code
    HANDLE = "handle"  # a handle (1 or more) or a negative interface code
    CARD_TYPE = "card type"  # a card type (0 or more) or a negative code
    CARD = "card result"  # 0, -1000, a reader/link code, a status word, -1
    RAW = "raw result"  # 0, 5, 7, a reader/link code, -1000
    LAST_ERROR = "raw code"  # the handle's last error, never a failure
    ALWAYS_ZERO = "always 0"  # the result says nothing


@dataclass(frozen=True)
class Export:
    """One exported function: its name, which variants export it, its
    parameters as ``tollrdr.h`` writes them, and how its result is read."""

    name: str
    variants: frozenset[str]
    parameters: str
    result: Result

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
    "unsigned char": ctypes.c_ubyte,
    "unsigned char*": ctypes.POINTER(ctypes.c_ubyte),
}

_ALL = frozenset({"m1", "cpc"})
_M1 = frozenset({"m1"})
_CPC = frozenset({"cpc"})

EXPORTS: tuple[Export, ...] = (
    Export("JT_OpenReader", _ALL, "int nMode, char* sParas1", Result.HANDLE),
    Export("JT_CloseReader", _ALL, "int nHandle", Result.INTERFACE),
    Export(
        "JT_ReaderVersion",
        _ALL,
        "int nHandle, char* HardwareId, int iRHardwareId, char* sReaderVersion, int iRVerMaxLength",
        Result.INTERFACE,
    ),
    Export("JT_GetStatus", _ALL, "int iHandle, int* pStatusCode", Result.ALWAYS_ZERO),
    Export("JT_ResetRF", _ALL, "int nHandle", Result.INTERFACE),
    Export("JT_SelectRWUnit", _ALL, "int nHandle, unsigned char Unit", Result.INTERFACE),
    Export("JT_SetScanRWUnits", _ALL, "int nHandle, unsigned char Units", Result.INTERFACE),
    Export(
        "JT_LEDDisplay",
        _ALL,
        "int nHandle, unsigned char cRed, unsigned char cGreen, unsigned char cBlue",
        Result.INTERFACE,
    ),
    Export(
        "JT_AudioControl",
        _ALL,
        "int nHandle, unsigned char cTimes, unsigned char cVoice",
        Result.INTERFACE,
    ),
    Export(
        "JT_OpenCard", _ALL, "int nHandle, int* pCardPlace, char* sPhysicalCardNo", Result.CARD_TYPE
    ),
    Export("JT_CloseCard", _ALL, "int nHandle", Result.INTERFACE),
    Export(
        "JT_CPUCommand",
        _ALL,
        "int nHandle, char* pCommand, int iLenCmd, unsigned char* pReply, int* piLenRep",
        Result.INTERFACE,
    ),
    Export("JT_SamReset", _ALL, "int nHandle, int iSockID, int iProtocolType", Result.INTERFACE),
    Export(
        "JT_SamCommand",
        _ALL,
        "int nHandle, int iSockID, char* pCommand, int iLenCmd, unsigned char* pReply, "
        "int* piLenRep",
        Result.INTERFACE,
    ),
    Export(
        "JT_GetStatusMsg",
        _ALL,
        "int nStatusCode, char* sStatusMsg, int nStatusMsgLen",
        Result.ALWAYS_ZERO,
    ),
    Export("JT_GetLastError", _ALL, "int nHandle", Result.LAST_ERROR),
    Export("JT_GetVersion", _ALL, "char* sVersion, int nVerLen", Result.ALWAYS_ZERO),
    Export("JT_SetInitPPS", _ALL, "int nHandle, char* sPPS", Result.ALWAYS_ZERO),
    Export("JT_SetInitTimeOut", _ALL, "int nHandle, char* sTimeOut", Result.ALWAYS_ZERO),
    # M1 variant: MIFARE Classic blocks.
    Export("JT_LoadKey", _M1, "int nHandle, int iKeyType, int nSec, char* sData", Result.INTERFACE),
    Export(
        "JT_ReadBlock",
        _M1,
        "int nHandle, int nKeyType, int BlockNo, char* DataBlock",
        Result.INTERFACE,
    ),
    Export(
        "JT_WriteBlock",
        _M1,
        "int nHandle, int nKeyType, int BlockNo, char* DataBlock",
        Result.INTERFACE,
    ),
    # CPC variant: card files.
    Export(
        "JT_ReadFile",
        _CPC,
        "int nHandle, int iFileId, int iValue, int iPosition, int iBlockCount, unsigned char* pData",
        Result.INTERFACE,
    ),
    Export(
        "JT_WriteFile",
        _CPC,
        "int nHandle, int iFileId, int iValue, int iPosition, int iBlockCount, unsigned char* pData",
        Result.INTERFACE,
    ),
    Export(
        "ReadCardFile",
        _CPC,
        "int nHandle, int iReserved, unsigned char* pMaid, int iPosition, int iBlockCount, "
        "unsigned char* pCountOut, unsigned char* pData",
        Result.RAW,
    ),
    Export(
        "WriteCardFile",
        _CPC,
        "int nHandle, int iReserved, unsigned char* pMaid, int iPosition, unsigned char* pData, "
        "int iBlockCount, unsigned char* pCountOut",
        Result.RAW,
    ),
    Export("SelectMF", _CPC, "int nHandle", Result.CARD),
    Export("SelectDF", _CPC, "int nHandle", Result.CARD),
    # CPC variant: the pass card.
    Export(
        "read_cpc_mf",
        _CPC,
        "int nHandle, unsigned char* pIssueId, unsigned char* pCardAppNo, unsigned char* pByte16, "
        "unsigned char* pBytes17, unsigned char* pBytes21, unsigned char* pSf2Byte0, "
        "unsigned char* pSf2Byte1",
        Result.CARD,
    ),
    Export("cpc_switchrs", _CPC, "int nHandle, int iValue", Result.CARD),
    Export(
        "read_cpc_exfile",
        _CPC,
        "int nHandle, int iOffset, unsigned char* pBuf, int iLength",
        Result.CARD,
    ),
    Export(
        "write_cpc_exfile",
        _CPC,
        "int nHandle, int iOffset, unsigned char* pData, int iLength",
        Result.CARD,
    ),
    Export(
        "read_cpc_tracefile",
        _CPC,
        "int nHandle, int iOffset, unsigned char* pBuf, int iLength",
        Result.CARD,
    ),
    Export(
        "write_cpc_tracefile",
        _CPC,
        "int nHandle, int iOffset, unsigned char* pData, int iLength",
        Result.CARD,
    ),
    Export(
        "read_cpc_ef03",
        _CPC,
        "int nHandle, int iOffset, unsigned char* pBuf, int iLength",
        Result.CARD,
    ),
    Export(
        "write_cpc_ef03",
        _CPC,
        "int nHandle, int iOffset, unsigned char* pData, int iLength",
        Result.CARD,
    ),
    Export(
        "read_cpc_feeinfo",
        _CPC,
        "int nHandle, int iOffset, unsigned char* pBuf, int iLength",
        Result.CARD,
    ),
    Export(
        "write_cpc_feeinfo",
        _CPC,
        "int nHandle, int iOffset, unsigned char* pData, int iLength",
        Result.CARD,
    ),
    Export("set_cpc_clear", _CPC, "int nHandle", Result.CARD),
    Export("psamStartUp", _CPC, "int nHandle", Result.CARD),
    Export("card_extend_auth", _CPC, "int nHandle", Result.CARD),
    Export("card_extend_auth2", _CPC, "int nHandle", Result.CARD),
)

BY_NAME: dict[str, Export] = {e.name: e for e in EXPORTS}


def exports_of(variant: str) -> tuple[Export, ...]:
    """The rows a variant's library exports."""
    return tuple(e for e in EXPORTS if variant in e.variants)

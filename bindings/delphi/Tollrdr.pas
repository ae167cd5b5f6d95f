{ Tollrdr.pas - Delphi (and Free Pascal, -Mdelphi) unit of the toll-lane
  reader library.

  Declares every exported function of tollrdr.h, stdcall, with the types of
  the header: PAnsiChar for texts (the library reads the const ones and
  writes the others into the caller's buffer), var Integer for int*, PByte
  for byte buffers. Define exactly one of TOLLRDR_M1 (tollrdr_m1.dll:
  MIFARE Classic blocks) and TOLLRDR_CPC (tollrdr_cpc.dll: pass-card files
  and authentication), e.g. dcc32 -DTOLLRDR_CPC or fpc -dTOLLRDR_CPC;
  functions of the other variant are not declared.

  The DLLs are 32-bit: build the program for Win32. The DLL, TOLVCOMM.INI
  and CardTune.ini go next to the program's .exe. On Linux the same unit
  links libtollrdr_m1.so / libtollrdr_cpc.so (the stdcall directive is
  ignored there).

  The status texts of JT_GetStatusMsg are GBK bytes: StatusMessage turns
  them into a UnicodeString through code page 936 (Free Pascal on Linux:
  put cwstring first in the program's uses). }
unit Tollrdr;

{$IFDEF FPC}
{$MODE DELPHI}
{$ENDIF}

interface

{$IF DEFINED(TOLLRDR_M1) AND DEFINED(TOLLRDR_CPC)}
{$MESSAGE FATAL 'Define only one of TOLLRDR_M1 and TOLLRDR_CPC.'}
{$IFEND}

const
{$IF DEFINED(TOLLRDR_M1)}
{$IFDEF MSWINDOWS}
  TollrdrLibrary = 'tollrdr_m1.dll';
{$ELSE}
  TollrdrLibrary = 'tollrdr_m1';
{$ENDIF}
{$ELSEIF DEFINED(TOLLRDR_CPC)}
{$IFDEF MSWINDOWS}
  TollrdrLibrary = 'tollrdr_cpc.dll';
{$ELSE}
  TollrdrLibrary = 'tollrdr_cpc';
{$ENDIF}
{$ELSE}
{$MESSAGE FATAL 'Define TOLLRDR_M1 or TOLLRDR_CPC: the variant of the library this program uses.'}
{$IFEND}

  { Interface codes. }
  TOLLRDR_OK = 0;
  TOLLRDR_NO_CARD = -1;
  TOLLRDR_OPEN_CARD_FAILED = -2;
  TOLLRDR_CLOSE_CARD_FAILED = -3;
  TOLLRDR_DEVICE_NO_RESPONSE = -100;
  TOLLRDR_BAD_ARGUMENT = -1000;
  TOLLRDR_DEVICE_OCCUPIED = -1001;
  TOLLRDR_DEVICE_OPEN_FAILED = -1002;
  TOLLRDR_RED_LED_WRONG = -1003;
  TOLLRDR_GREEN_LED_WRONG = -1004;
  TOLLRDR_BLUE_LED_WRONG = -1005;
  TOLLRDR_OTHER_ERROR = -2000;
  { Raw link codes, seen through JT_GetLastError. }
  TOLLRDR_LINK_TIMEOUT = 252;
  TOLLRDR_LINK_NOT_CONNECTED = 253;
  { Card types of JT_OpenCard. }
  TOLLRDR_CARD_UNTYPED_CPU = 0;
  TOLLRDR_CARD_M1 = 1;
  TOLLRDR_CARD_CPC = 2;
  TOLLRDR_CARD_CPU_FIRST = 3;
  TOLLRDR_CARD_CPU_SECOND = 4;
  TOLLRDR_CARD_M1_OTHER = 6;
  { LED values of JT_LEDDisplay. }
  TOLLRDR_LED_ON = 1;
  TOLLRDR_LED_OFF = 2;
  TOLLRDR_LED_FLASH = 3;
  TOLLRDR_LED_KEEP = 5;
  { Bytes of the reply text buffer of JT_CPUCommand and JT_SamCommand. }
  TOLLRDR_REPLY_TEXT_SIZE = 2 * 8192 + 1;

{ Reader session and device (both variants) }
function JT_OpenReader(nMode: Integer; sParas1: PAnsiChar): Integer; stdcall;
function JT_CloseReader(nHandle: Integer): Integer; stdcall;
function JT_ReaderVersion(nHandle: Integer; HardwareId: PAnsiChar; iRHardwareId: Integer;
  sReaderVersion: PAnsiChar; iRVerMaxLength: Integer): Integer; stdcall;
function JT_GetStatus(iHandle: Integer; var pStatusCode: Integer): Integer; stdcall;
function JT_ResetRF(nHandle: Integer): Integer; stdcall;
function JT_SelectRWUnit(nHandle: Integer; Units: Byte): Integer; stdcall;
function JT_SetScanRWUnits(nHandle: Integer; Units: Byte): Integer; stdcall;
function JT_LEDDisplay(nHandle: Integer; cRed, cGreen, cBlue: Byte): Integer; stdcall;
function JT_AudioControl(nHandle: Integer; cTimes, cVoice: Byte): Integer; stdcall;

{ Card and SAM (both variants) }
function JT_OpenCard(nHandle: Integer; var pCardPlace: Integer;
  sPhysicalCardNo: PAnsiChar): Integer; stdcall;
function JT_CloseCard(nHandle: Integer): Integer; stdcall;
function JT_CPUCommand(nHandle: Integer; pCommand: PAnsiChar; iLenCmd: Integer;
  pReply: PByte; var piLenRep: Integer): Integer; stdcall;
function JT_SamReset(nHandle, iSockID, iProtocolType: Integer): Integer; stdcall;
function JT_SamCommand(nHandle, iSockID: Integer; pCommand: PAnsiChar; iLenCmd: Integer;
  pReply: PByte; var piLenRep: Integer): Integer; stdcall;

{ No reader needed (both variants) }
function JT_GetStatusMsg(nStatusCode: Integer; sStatusMsg: PAnsiChar;
  nStatusMsgLen: Integer): Integer; stdcall;
function JT_GetLastError(nHandle: Integer): Integer; stdcall;
function JT_GetVersion(sVersion: PAnsiChar; nVerLen: Integer): Integer; stdcall;
function JT_SetInitPPS(nHandle: Integer; sPPS: PAnsiChar): Integer; stdcall;
function JT_SetInitTimeOut(nHandle: Integer; sTimeOut: PAnsiChar): Integer; stdcall;

{$IFDEF TOLLRDR_M1}
{ M1 variant: MIFARE Classic blocks }
function JT_LoadKey(nHandle, iKeyType, nSec: Integer; sData: PAnsiChar): Integer; stdcall;
function JT_ReadBlock(nHandle, nKeyType, BlockNo: Integer; DataBlock: PAnsiChar): Integer; stdcall;
function JT_WriteBlock(nHandle, nKeyType, BlockNo: Integer; DataBlock: PAnsiChar): Integer; stdcall;
{$ENDIF}

{$IFDEF TOLLRDR_CPC}
{ CPC variant: card files }
function JT_ReadFile(nHandle, iFileId, iValue, iPosition, iBlockCount: Integer;
  pData: PByte): Integer; stdcall;
function JT_WriteFile(nHandle, iFileId, iValue, iPosition, iBlockCount: Integer;
  pData: PByte): Integer; stdcall;
function ReadCardFile(nHandle, iReserved: Integer; pMaid: PByte; iPosition, iBlockCount: Integer;
  pCountOut: PByte; pData: PByte): Integer; stdcall;
function WriteCardFile(nHandle, iReserved: Integer; pMaid: PByte; iPosition: Integer;
  pData: PByte; iBlockCount: Integer; pCountOut: PByte): Integer; stdcall;
function SelectMF(nHandle: Integer): Integer; stdcall;
function SelectDF(nHandle: Integer): Integer; stdcall;

{ CPC variant: pass card (card results: 0, -1000, a reader or link code,
  a status word SW1*256+SW2, or -1) }
function read_cpc_mf(nHandle: Integer; pIssueId, pCardAppNo, pByte16, pBytes17, pBytes21,
  pSf2Byte0, pSf2Byte1: PByte): Integer; stdcall;
function cpc_switchrs(nHandle, iValue: Integer): Integer; stdcall;
function read_cpc_exfile(nHandle, iOffset: Integer; pBuf: PByte; iLength: Integer): Integer; stdcall;
function write_cpc_exfile(nHandle, iOffset: Integer; pData: PByte; iLength: Integer): Integer; stdcall;
function read_cpc_tracefile(nHandle, iOffset: Integer; pBuf: PByte; iLength: Integer): Integer; stdcall;
function write_cpc_tracefile(nHandle, iOffset: Integer; pData: PByte; iLength: Integer): Integer; stdcall;
function read_cpc_ef03(nHandle, iOffset: Integer; pBuf: PByte; iLength: Integer): Integer; stdcall;
function write_cpc_ef03(nHandle, iOffset: Integer; pData: PByte; iLength: Integer): Integer; stdcall;
function read_cpc_feeinfo(nHandle, iOffset: Integer; pBuf: PByte; iLength: Integer): Integer; stdcall;
function write_cpc_feeinfo(nHandle, iOffset: Integer; pData: PByte; iLength: Integer): Integer; stdcall;
function set_cpc_clear(nHandle: Integer): Integer; stdcall;
function psamStartUp(nHandle: Integer): Integer; stdcall;
function card_extend_auth(nHandle: Integer): Integer; stdcall;
function card_extend_auth2(nHandle: Integer): Integer; stdcall;
{$IFDEF MSWINDOWS}
{ Windows CPC DLL: the library's own card steps (for a crypto module) }
function JT_DOpenCard(nHandle: Integer; pSerial: PByte; var piSerialLen: Integer): Integer; stdcall;
function JT_DCloseCard(nHandle: Integer): Integer; stdcall;
{$ENDIF}
{$ENDIF}

{ The text of an interface code, decoded from GBK (code page 936). }
function StatusMessage(Code: Integer): UnicodeString;
{ The library's version text, "DLL_KMT_V...". }
function LibraryVersion: AnsiString;

implementation

function JT_OpenReader; external TollrdrLibrary name 'JT_OpenReader';
function JT_CloseReader; external TollrdrLibrary name 'JT_CloseReader';
function JT_ReaderVersion; external TollrdrLibrary name 'JT_ReaderVersion';
function JT_GetStatus; external TollrdrLibrary name 'JT_GetStatus';
function JT_ResetRF; external TollrdrLibrary name 'JT_ResetRF';
function JT_SelectRWUnit; external TollrdrLibrary name 'JT_SelectRWUnit';
function JT_SetScanRWUnits; external TollrdrLibrary name 'JT_SetScanRWUnits';
function JT_LEDDisplay; external TollrdrLibrary name 'JT_LEDDisplay';
function JT_AudioControl; external TollrdrLibrary name 'JT_AudioControl';
function JT_OpenCard; external TollrdrLibrary name 'JT_OpenCard';
function JT_CloseCard; external TollrdrLibrary name 'JT_CloseCard';
function JT_CPUCommand; external TollrdrLibrary name 'JT_CPUCommand';
function JT_SamReset; external TollrdrLibrary name 'JT_SamReset';
function JT_SamCommand; external TollrdrLibrary name 'JT_SamCommand';
function JT_GetStatusMsg; external TollrdrLibrary name 'JT_GetStatusMsg';
function JT_GetLastError; external TollrdrLibrary name 'JT_GetLastError';
function JT_GetVersion; external TollrdrLibrary name 'JT_GetVersion';
function JT_SetInitPPS; external TollrdrLibrary name 'JT_SetInitPPS';
function JT_SetInitTimeOut; external TollrdrLibrary name 'JT_SetInitTimeOut';
{$IFDEF TOLLRDR_M1}
function JT_LoadKey; external TollrdrLibrary name 'JT_LoadKey';
function JT_ReadBlock; external TollrdrLibrary name 'JT_ReadBlock';
function JT_WriteBlock; external TollrdrLibrary name 'JT_WriteBlock';
{$ENDIF}
{$IFDEF TOLLRDR_CPC}
function JT_ReadFile; external TollrdrLibrary name 'JT_ReadFile';
function JT_WriteFile; external TollrdrLibrary name 'JT_WriteFile';
function ReadCardFile; external TollrdrLibrary name 'ReadCardFile';
function WriteCardFile; external TollrdrLibrary name 'WriteCardFile';
function SelectMF; external TollrdrLibrary name 'SelectMF';
function SelectDF; external TollrdrLibrary name 'SelectDF';
function read_cpc_mf; external TollrdrLibrary name 'read_cpc_mf';
function cpc_switchrs; external TollrdrLibrary name 'cpc_switchrs';
function read_cpc_exfile; external TollrdrLibrary name 'read_cpc_exfile';
function write_cpc_exfile; external TollrdrLibrary name 'write_cpc_exfile';
function read_cpc_tracefile; external TollrdrLibrary name 'read_cpc_tracefile';
function write_cpc_tracefile; external TollrdrLibrary name 'write_cpc_tracefile';
function read_cpc_ef03; external TollrdrLibrary name 'read_cpc_ef03';
function write_cpc_ef03; external TollrdrLibrary name 'write_cpc_ef03';
function read_cpc_feeinfo; external TollrdrLibrary name 'read_cpc_feeinfo';
function write_cpc_feeinfo; external TollrdrLibrary name 'write_cpc_feeinfo';
function set_cpc_clear; external TollrdrLibrary name 'set_cpc_clear';
function psamStartUp; external TollrdrLibrary name 'psamStartUp';
function card_extend_auth; external TollrdrLibrary name 'card_extend_auth';
function card_extend_auth2; external TollrdrLibrary name 'card_extend_auth2';
{$IFDEF MSWINDOWS}
function JT_DOpenCard; external TollrdrLibrary name 'JT_DOpenCard';
function JT_DCloseCard; external TollrdrLibrary name 'JT_DCloseCard';
{$ENDIF}
{$ENDIF}

function StatusMessage(Code: Integer): UnicodeString;
var
  Text: array[0..63] of AnsiChar;
  Gbk: RawByteString;
begin
  JT_GetStatusMsg(Code, @Text[0], SizeOf(Text));
  Gbk := RawByteString(PAnsiChar(@Text[0]));
  SetCodePage(Gbk, 936, False);
  Result := UnicodeString(Gbk);
end;

function LibraryVersion: AnsiString;
var
  Text: array[0..99] of AnsiChar;
begin
  JT_GetVersion(@Text[0], SizeOf(Text));
  Result := AnsiString(PAnsiChar(@Text[0]));
end;

end.

/*
 * tollrdr.h - reader interface of the toll-lane card reader library.
 *
 * Two variants share this header: tollrdr_m1 (MIFARE Classic block access)
 * and tollrdr_cpc (pass-card files and authentication). Each is a complete
 * library; a program links one of them. Functions marked "M1 variant" or
 * "CPC variant" exist only in that library.
 *
 * Return codes. The JT_ functions return interface codes:
 *   0 success, -1 no card, -2/-3 open/close card failed, -100 device does
 *   not respond, -1000 bad argument or handle not open, -1001 device
 *   occupied, -1002 device open failed, -1003/-1004/-1005 red/green/blue LED
 *   setting wrong, -2000 any other failure.
 * JT_GetStatusMsg turns a code into its text (GBK bytes). After a failure,
 * JT_GetLastError(handle) gives the raw code behind it: the reader's return
 * code (1..251), 252 no response in time, 253 link not connected, or the
 * function's own negative code. Exceptions: JT_OpenReader returns a handle
 * (1 or more) on success and JT_OpenCard a card type (TOLLRDR_CARD_...);
 * the CPC card functions (SelectMF, read_cpc_..., psamStartUp, ...) return
 * card results: 0, -1000, a reader or link code 1..255, the card's or SAM's
 * status word SW1*256+SW2, or -1, never mapped.
 *
 * Threads. Any function may be called from any thread. Calls on one handle
 * take turns at the reader (one request in flight per reader); calls on
 * different handles run independently. Closing a handle while another thread
 * is inside a call on it is safe: that call ends with a failure code at once,
 * and the close takes at most its own request's 3 s.
 *
 * Tracing. Each reader writes a communication trace when the configuration
 * file "tolvcomm.ini" says so: section [LOGGING], LogToFileOn=YES,
 * LogFileName=<file>, LogLevel=1 (events) or 2 (also every frame on the line).
 *
 * Text arguments: APDUs, card numbers, M1 keys and block data are
 * hexadecimal text (either case in, upper case out, no separators); the CPC
 * file functions move raw bytes. Inputs (texts and the bytes to write) are
 * const: the library never writes them, so a string literal can be passed.
 *
 * Configuration. "tolvcomm.ini" and "cardtune.ini" are read when the library
 * loads, "cardtune.ini" again at every JT_OpenReader, "cpckeys.ini" at every
 * call that needs a key. Linux builds read all three from the directory that
 * the environment variable TOLLRDR_CONFIG_DIR names when it is set and not
 * empty (that directory only: a file missing there is not looked for
 * elsewhere); otherwise from the working directory, then "/etc/tolv/". The
 * directory is fixed when the library loads, a relative one against the
 * working directory of that moment. A process loads the library once: every
 * dlopen() of it shares that first configuration. Windows builds read the
 * DLL's own directory.
 *
 * Linking: pkg-config packages tollrdr-m1 and tollrdr-cpc; CMake
 * find_package(tollrdr) with the targets tollrdr::m1 and tollrdr::cpc; or
 * dlopen() of libtollrdr_m1.so.4 / libtollrdr_cpc.so.4 after setting
 * TOLLRDR_CONFIG_DIR (or changing into the configuration's directory).
 * On Windows: LoadLibrary of tollrdr_m1.dll / tollrdr_cpc.dll and
 * GetProcAddress by plain name, or the import libraries of the release
 * archive; the DLL reads "TOLVCOMM.INI" from its own directory (the Windows
 * guide, docs/windows.md).
 */
#ifndef TOLLRDR_H
#define TOLLRDR_H

/* TOLLRDR_CALL sits between the return type and the name: the Win32
 * standard calling convention on Windows, nothing elsewhere. */
#if defined(_WIN32)
#define TOLLRDR_CALL __stdcall
#else
#define TOLLRDR_CALL
#endif

#if defined(TOLLRDR_BUILDING)
#if defined(_WIN32)
#define TOLLRDR_API
#else
#define TOLLRDR_API __attribute__((visibility("default")))
#endif
#else
#define TOLLRDR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Interface codes. */
enum {
    TOLLRDR_OK = 0,
    TOLLRDR_NO_CARD = -1,
    TOLLRDR_OPEN_CARD_FAILED = -2,
    TOLLRDR_CLOSE_CARD_FAILED = -3,
    TOLLRDR_DEVICE_NO_RESPONSE = -100,
    TOLLRDR_BAD_ARGUMENT = -1000,
    TOLLRDR_DEVICE_OCCUPIED = -1001,
    TOLLRDR_DEVICE_OPEN_FAILED = -1002,
    TOLLRDR_RED_LED_WRONG = -1003,
    TOLLRDR_GREEN_LED_WRONG = -1004,
    TOLLRDR_BLUE_LED_WRONG = -1005,
    TOLLRDR_OTHER_ERROR = -2000
};

/* Raw codes of the link, seen through JT_GetLastError. */
enum {
    TOLLRDR_LINK_TIMEOUT = 252,
    TOLLRDR_LINK_NOT_CONNECTED = 253
};

/* Card types returned by JT_OpenCard. */
enum {
    TOLLRDR_CARD_UNTYPED_CPU = 0, /* CPC: processor card without either card file */
    TOLLRDR_CARD_M1 = 1,          /* M1: MIFARE Classic card */
    TOLLRDR_CARD_CPC = 2,         /* CPC: pass card */
    TOLLRDR_CARD_CPU_FIRST = 3,   /* processor card of the first kind */
    TOLLRDR_CARD_CPU_SECOND = 4,  /* processor card of the second kind */
    TOLLRDR_CARD_M1_OTHER = 6     /* M1: the reader answered 199 */
};

/* LED values of JT_LEDDisplay. A value whose two low bits are 0 is invalid;
 * any other value leaves that LED unchanged. */
enum {
    TOLLRDR_LED_ON = 1,
    TOLLRDR_LED_OFF = 2,
    TOLLRDR_LED_FLASH = 3,
    TOLLRDR_LED_KEEP = 5
};

/* ---- Reader session and device (both variants) ---- */

/* Opens the reader on the configured port name (nMode must be 0). Returns a
 * handle, or -1000 (bad mode), -1001 (port busy), -2000 (no link, reader
 * refused). */
TOLLRDR_API int TOLLRDR_CALL JT_OpenReader(int nMode, const char* sParas1);
/* Closes the reader and gives the handle back: 0, -1000 or -2000 (the handle
 * is closed in every case). */
TOLLRDR_API int TOLLRDR_CALL JT_CloseReader(int nHandle);
/* Reader identification "KMT_<dev>_V<ver>" into HardwareId and the interface
 * version "KMTAPI_V2.0" into sReaderVersion, each cut to fit its size. */
TOLLRDR_API int TOLLRDR_CALL JT_ReaderVersion(int nHandle, char* HardwareId, int iRHardwareId,
                                              char* sReaderVersion, int iRVerMaxLength);
/* Always 0; *pStatusCode is 0, or -1000 in the M1 variant for a closed
 * handle. Sends nothing. */
TOLLRDR_API int TOLLRDR_CALL JT_GetStatus(int iHandle, int* pStatusCode);
/* Switches the RF field off and on: an interface code. */
TOLLRDR_API int TOLLRDR_CALL JT_ResetRF(int nHandle);
/* Chooses the read/write unit (0 = the scanned group): an interface code. */
TOLLRDR_API int TOLLRDR_CALL JT_SelectRWUnit(int nHandle, unsigned char Unit);
/* Sets the scanned units as a bit mask (bit n-1 = unit n): an interface code. */
TOLLRDR_API int TOLLRDR_CALL JT_SetScanRWUnits(int nHandle, unsigned char Units);
/* Drives the red, green and blue LEDs (TOLLRDR_LED_...): an interface code;
 * -1003/-1004/-1005 for an invalid value (nothing sent). */
TOLLRDR_API int TOLLRDR_CALL JT_LEDDisplay(int nHandle, unsigned char cRed, unsigned char cGreen,
                                           unsigned char cBlue);
/* Beeps cTimes times, 200 ms apart: an interface code. */
TOLLRDR_API int TOLLRDR_CALL JT_AudioControl(int nHandle, unsigned char cTimes, unsigned char cVoice);

/* ---- Card and SAM (both variants) ---- */

/* Bytes the pReply buffer of JT_CPUCommand and JT_SamCommand must hold: the
 * longest reply (8192 bytes of reply data and status word) as hex text, and
 * its NUL. */
#define TOLLRDR_REPLY_TEXT_SIZE (2 * 8192 + 1)

/* Opens the card in the field: a card type (TOLLRDR_CARD_...), -1 for no
 * card, -2000 otherwise. *pCardPlace is set to 1; sPhysicalCardNo (9 bytes)
 * receives the 8-character serial number on success. */
TOLLRDR_API int TOLLRDR_CALL JT_OpenCard(int nHandle, int* pCardPlace, char* sPhysicalCardNo);
/* Closes the card (and resets the RF field if so configured). */
TOLLRDR_API int TOLLRDR_CALL JT_CloseCard(int nHandle);
/* Sends an APDU (iLenCmd hex characters, at most 4096) to the processor card.
 * pReply receives the reply data and status word as hex text with a NUL,
 * *piLenRep its length in characters. A command that is not whole bytes of
 * hex digits within the text (an odd count, another character, iLenCmd past
 * the NUL) is refused: -1000, nothing sent, empty reply of length 0. */
TOLLRDR_API int TOLLRDR_CALL JT_CPUCommand(int nHandle, const char* pCommand, int iLenCmd,
                                           unsigned char* pReply, int* piLenRep);
/* Resets the SAM in socket iSockID: 0, -1 (no SAM), -100 (no answer),
 * -2000; -1000 for a socket (after the mapping) outside 1..256, nothing
 * sent. */
TOLLRDR_API int TOLLRDR_CALL JT_SamReset(int nHandle, int iSockID, int iProtocolType);
/* As JT_CPUCommand, to the SAM in socket iSockID (1..256 after the mapping;
 * another is refused as a bad command is). */
TOLLRDR_API int TOLLRDR_CALL JT_SamCommand(int nHandle, int iSockID, const char* pCommand,
                                           int iLenCmd, unsigned char* pReply, int* piLenRep);

/* ---- No reader needed (both variants) ---- */

/* The text (GBK) of an interface code, cut to nStatusMsgLen - 1 bytes. */
TOLLRDR_API int TOLLRDR_CALL JT_GetStatusMsg(int nStatusCode, char* sStatusMsg, int nStatusMsgLen);
/* The raw code of the handle's most recent failure; 0 if none; -1000 for a
 * handle that is not open. */
TOLLRDR_API int TOLLRDR_CALL JT_GetLastError(int nHandle);
/* The library version "DLL_KMT_V<version>". */
TOLLRDR_API int TOLLRDR_CALL JT_GetVersion(char* sVersion, int nVerLen);
/* Accepted and ignored; return 0. */
TOLLRDR_API int TOLLRDR_CALL JT_SetInitPPS(int nHandle, const char* sPPS);
TOLLRDR_API int TOLLRDR_CALL JT_SetInitTimeOut(int nHandle, const char* sTimeOut);

/* ---- M1 variant: MIFARE Classic blocks ---- */

/* Stores a 12-hex-character key for sector nSec (0..39), key A when iKeyType
 * is 0, else key B: 0, or -1000 when the text is not 12 hex digits or the
 * sector is outside 0..39 (nothing stored, and the last error is left as it
 * was: JT_GetLastError still gives an earlier call's code). The library
 * wipes its copies of the key when the reader closes. */
TOLLRDR_API int TOLLRDR_CALL JT_LoadKey(int nHandle, int iKeyType, int nSec, const char* sData);
/* Reads block BlockNo (0..255) into DataBlock (33 bytes: 32 hex characters
 * and a NUL); -1000 for a block number outside 0..255 (nothing sent). */
TOLLRDR_API int TOLLRDR_CALL JT_ReadBlock(int nHandle, int nKeyType, int BlockNo, char* DataBlock);
/* Writes block BlockNo (0..255) from 32 hex characters: an interface code;
 * -1000 when the text is not 32 hex digits (last error 5) or the block
 * number is outside 0..255; nothing is sent then. */
TOLLRDR_API int TOLLRDR_CALL JT_WriteBlock(int nHandle, int nKeyType, int BlockNo,
                                           const char* DataBlock);

/* ---- CPC variant: card files ---- */

/* Reads iBlockCount (at most 15) 16-byte blocks of file iFileId into pData
 * through the reader's file request: an interface code. */
TOLLRDR_API int TOLLRDR_CALL JT_ReadFile(int nHandle, int iFileId, int iValue, int iPosition,
                                         int iBlockCount, unsigned char* pData);
/* Writes iBlockCount 16-byte blocks from pData: an interface code. */
TOLLRDR_API int TOLLRDR_CALL JT_WriteFile(int nHandle, int iFileId, int iValue, int iPosition,
                                          int iBlockCount, const unsigned char* pData);
/* As JT_ReadFile with the identifier as two bytes (low byte first) and raw
 * results: 0, 5 (more than 15 blocks), 7 (reader returned another count), a
 * reader or link code, -1000. */
TOLLRDR_API int TOLLRDR_CALL ReadCardFile(int nHandle, int iReserved, const unsigned char* pMaid,
                                          int iPosition, int iBlockCount, unsigned char* pCountOut,
                                          unsigned char* pData);
TOLLRDR_API int TOLLRDR_CALL WriteCardFile(int nHandle, int iReserved, const unsigned char* pMaid,
                                           int iPosition, const unsigned char* pData,
                                           int iBlockCount, unsigned char* pCountOut);
/* Selects the master file 0x3F00 / the application directory 0xDF01: a card
 * result. */
TOLLRDR_API int TOLLRDR_CALL SelectMF(int nHandle);
TOLLRDR_API int TOLLRDR_CALL SelectDF(int nHandle);

/* ---- CPC variant: pass card ---- */

/* Reads the identity (issuer id 8, application number 8, byte 16, bytes
 * 17-20, bytes 21-24) and the two bytes of short file 2: a card result. */
TOLLRDR_API int TOLLRDR_CALL read_cpc_mf(int nHandle, unsigned char* pIssueId,
                                         unsigned char* pCardAppNo, unsigned char* pByte16,
                                         unsigned char* pBytes17, unsigned char* pBytes21,
                                         unsigned char* pSf2Byte0, unsigned char* pSf2Byte1);
/* Writes the low byte of iValue to byte 1 of short file 2. */
TOLLRDR_API int TOLLRDR_CALL cpc_switchrs(int nHandle, int iValue);
/* Read and write the elementary files 0xEF01 (ex-file), 0xEF02 (trace),
 * 0xEF03 and 0xEF04 (fee information) of the current directory: card
 * results; reads copy at most iLength bytes into pBuf. The bytes must lie
 * within offsets 0..0x7FFF and a write is at most 255 bytes (128 below
 * offset 512 for the trace and fee files); otherwise -1, nothing sent. */
TOLLRDR_API int TOLLRDR_CALL read_cpc_exfile(int nHandle, int iOffset, unsigned char* pBuf, int iLength);
TOLLRDR_API int TOLLRDR_CALL write_cpc_exfile(int nHandle, int iOffset, const unsigned char* pData,
                                              int iLength);
TOLLRDR_API int TOLLRDR_CALL read_cpc_tracefile(int nHandle, int iOffset, unsigned char* pBuf, int iLength);
TOLLRDR_API int TOLLRDR_CALL write_cpc_tracefile(int nHandle, int iOffset,
                                                 const unsigned char* pData, int iLength);
TOLLRDR_API int TOLLRDR_CALL read_cpc_ef03(int nHandle, int iOffset, unsigned char* pBuf, int iLength);
TOLLRDR_API int TOLLRDR_CALL write_cpc_ef03(int nHandle, int iOffset, const unsigned char* pData,
                                            int iLength);
TOLLRDR_API int TOLLRDR_CALL read_cpc_feeinfo(int nHandle, int iOffset, unsigned char* pBuf, int iLength);
TOLLRDR_API int TOLLRDR_CALL write_cpc_feeinfo(int nHandle, int iOffset, const unsigned char* pData,
                                               int iLength);
/* Clears the trace and fee-information files. */
TOLLRDR_API int TOLLRDR_CALL set_cpc_clear(int nHandle);
/* Authenticates to the PSAM with the start-up key (from "cpckeys.ini", which
 * must be a regular file owned by the user or root, that nobody else may
 * read or write; -1 with nothing sent otherwise, the reason in the trace). */
TOLLRDR_API int TOLLRDR_CALL psamStartUp(int nHandle);
/* External authentication of the pass card, computed in the PSAM. */
TOLLRDR_API int TOLLRDR_CALL card_extend_auth(int nHandle);
/* External authentication of the pass card, derived in software from the
 * root key (from "cpckeys.ini"). */
TOLLRDR_API int TOLLRDR_CALL card_extend_auth2(int nHandle);

#if defined(_WIN32)
/* Windows CPC build: the library's own card open and close steps. */
TOLLRDR_API int TOLLRDR_CALL JT_DOpenCard(int nHandle, unsigned char* pSerial, int* piSerialLen);
TOLLRDR_API int TOLLRDR_CALL JT_DCloseCard(int nHandle);
#endif

#ifdef __cplusplus
}
#endif

#endif /* TOLLRDR_H */

/*
 * cryptodll.h - the entries of the outside crypto module "CryptoDLL.dll"
 * that tollrdr_cpc.dll (the Windows CPC build) loads at run time.
 *
 * At the first JT_OpenReader that opens its reader, or the first
 * JT_CloseReader, whichever comes first, the library loads the module once
 * for the process (LoadLibraryA("CryptoDLL.dll"): found as any DLL loaded by
 * name, so put it next to the lane program's .exe) and looks up these six
 * entries by their plain names. The module is never unloaded.
 *
 * Exports. The module exports each entry under its plain name with the
 * stdcall convention: "JTPassConsumerHandle", never the decorated
 * "JTPassConsumerHandle@4" or "_JTPassConsumerHandle@4" that a compiler
 * makes of a __declspec(dllexport) stdcall function. Export them through a
 * .def file (CryptoDLL.def in the kit): MSVC `cl /LD CryptoDLL.c /link
 * /DEF:CryptoDLL.def`; MinGW `... CryptoDLL.c CryptoDLL.def
 * -Wl,--enable-stdcall-fixup` (or -Wl,--kill-at). The library's trace names
 * an entry that is missing or exported only decorated.
 *
 * Outcome, in the trace of the handle in hand:
 *   "CryptoDLL load successfully."  every entry found: the module's card
 *                                   entries and reader hooks are used
 *   "CryptoDLL can't load."         no module, or no JTPassConsumerHandle
 *   "CryptoDLL fails when loading." an entry missing: the library's own
 *                                   steps stay in force for the process
 * each followed by a line saying why (the module not found, the export
 * missing or decorated, the system's reason).
 *
 * The module builds on the library's own steps through the module handle it
 * is given: GetProcAddress(library, "JT_DOpenCard") and "JT_DCloseCard"
 * (CRYPTODLL_OWN_OPEN_CARD, CRYPTODLL_OWN_CLOSE_CARD below), which take the
 * same arguments as JTFOpenCard and JTFCloseCard.
 */
#ifndef CRYPTODLL_H
#define CRYPTODLL_H

#define CRYPTODLL_CALL __stdcall

#ifdef __cplusplus
extern "C" {
#endif

/* Called once, before any other entry, with tollrdr_cpc.dll's own module
 * handle (an HMODULE). 0 lets the binding go on; any other value keeps the
 * library's own steps, the module unused. */
int CRYPTODLL_CALL JTPassConsumerHandle(void* hLibrary);

/* Opens the card in the field of reader nHandle for JT_OpenCard: 0 or more
 * is the card type JT_OpenCard returns, which turns the first *piSerialLen
 * bytes of pSerial (a 16-byte buffer; at most 4 are used, the first byte
 * the lowest) into its 8-character serial number text; below 0 a failure,
 * returned as it is. */
int CRYPTODLL_CALL JTFOpenCard(int nHandle, unsigned char* pSerial, int* piSerialLen);

/* Closes the card for JT_CloseCard, after its RF reset step: an exchange
 * code (0 success), which JT_CloseCard maps to its interface code. */
int CRYPTODLL_CALL JTFCloseCard(int nHandle);

/* Reader nHandle was opened by JT_OpenReader(0, sParas1); the result is
 * ignored. */
int CRYPTODLL_CALL JTFOpenReader(int nHandle, const char* sParas1);

/* Reader nHandle was closed by JT_CloseReader (its link is already down);
 * the result is ignored. */
int CRYPTODLL_CALL JTFCloseReader(int nHandle);

/* Must exist; the library never calls them. Declared with the argument
 * lists of the CPC DLL's JT_ReadFile and JT_WriteFile; return 0. */
int CRYPTODLL_CALL JTFReadFile(int nHandle, int iFileId, int iValue, int iPosition,
                               int iBlockCount, unsigned char* pData);
int CRYPTODLL_CALL JTFWriteFile(int nHandle, int iFileId, int iValue, int iPosition,
                                int iBlockCount, const unsigned char* pData);

/* The entries' types, for the library's lookup and for a module's own use. */
typedef int(CRYPTODLL_CALL* CryptoPassHandleFn)(void* hLibrary);
typedef int(CRYPTODLL_CALL* CryptoOpenCardFn)(int nHandle, unsigned char* pSerial,
                                              int* piSerialLen);
typedef int(CRYPTODLL_CALL* CryptoCloseCardFn)(int nHandle);
typedef int(CRYPTODLL_CALL* CryptoOpenReaderFn)(int nHandle, const char* sParas1);
typedef int(CRYPTODLL_CALL* CryptoCloseReaderFn)(int nHandle);

/* The library's own steps, exported by tollrdr_cpc.dll under these names
 * with the types of JTFOpenCard and JTFCloseCard. */
#define CRYPTODLL_OWN_OPEN_CARD "JT_DOpenCard"
#define CRYPTODLL_OWN_CLOSE_CARD "JT_DCloseCard"

#ifdef __cplusplus
}
#endif

#endif /* CRYPTODLL_H */

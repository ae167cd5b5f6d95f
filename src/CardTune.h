// CardTune: the card-tuning file "cardtune.ini" and the record built from it.
//
// The file names card-timing parameters of the reader (section
// "CARDTIMING"); the record is the card-tuning request (code 0x9C, length,
// sub-code 0x99, one entry of tag and value per known parameter, each least
// significant byte first, then a CRC-16/KERMIT check value, low byte first)
// that the registry sends at every reader open when at least one parameter is
// known. The registry owns the one instance and calls it from the thread
// that opens a reader, under its own tuning lock; CardTune has no lock.
//
// CardTune.cpp holds the record and its rules; the platform unit
// (Vlink2019linux.cpp / Vlink2019win32.cpp) finds and reads the file: the
// constructor, the destructor, HasParms and ReadIniFile.
#pragma once

#include <memory>
#include <string>

#include "incl/ctypes.h"

class CardTune {
public:
    static constexpr int kParamListSize = 500;
    // ParamLen is one byte and counts the whole record, the head (3 bytes)
    // and the two check bytes included: 5 + 4 * 62 = 253 is the most that
    // fits. One entry more would wrap the length and send a broken record.
    static constexpr int kMaxParams = (255 - 3 - 2) / 4;

    // Reads the file once. Linux builds ignore the directory.
    explicit CardTune(const char* DllPath);
    ~CardTune();
    CardTune(const CardTune&) = delete;
    CardTune& operator=(const CardTune&) = delete;

    // Reads the file again when it has to; true when the record holds at
    // least one parameter. The platforms differ on purpose in "has to":
    // Linux builds read the file again at every reader open (one pass over a
    // small file); Windows builds only when its last-write time changed,
    // since the profile functions open and parse the file again for every
    // parameter looked up. A file that went away stops the sending on both.
    bool HasParms();

    BYTE* CardCmdBuf() { return ParamList; }
    WORD CardCmdLen() const { return ParamLen; }
    unsigned int GetIniVersion() const { return iniVersion; }
    BYTE GetIniStatus() const { return iniStatus; }

    // Starts an empty record.
    void ResetParam();
    // Appends one parameter (ignored once the record is full).
    void AppendParam(WORD tag, WORD value);
    // Appends every known parameter of section "CARDTIMING".
    void ReadIniFile(const char* iniFilePath);
    // Appends the parameter of that name when the table knows it; true then.
    bool AppendNamed(const char* name, const char* valueText);

    // Writes the CRC-16/KERMIT of len bytes at buf into the two bytes after
    // them, low byte first.
    static void AppendCrc16(BYTE* buf, int len);
    // CRC-16/KERMIT: reflected polynomial 0x8408, initial 0, no final xor.
    static WORD Crc16(const BYTE* buf, int len);
    // The tag of a parameter name (any case); false when the table lacks it.
    static bool LookupTag(const char* name, WORD& tag);

    struct FileState;  // the platform's view of the file

private:
    // Steps of one reading of the file: load it, start the record, append
    // the parameters, close the record with its length and check value.
    bool lReadFile();
    void lFinishRecord();

    std::string CardTuneIni;
    BYTE ParamList[kParamListSize] = {};
    BYTE ParamLen = 0;
    BYTE iniStatus = 0;
    unsigned int iniVersion = 0;
    std::unique_ptr<FileState> ini;
};

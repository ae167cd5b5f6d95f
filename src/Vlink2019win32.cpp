// Windows builds: the configuration files, opening a link, the version line
// and the first-use record.
//
// "TOLVCOMM.INI" and "CardTune.ini" live in the library's own directory
// (DllPath, ending in a backslash) and are read with the profile functions,
// which read the file afresh at every call. The global settings and the SAM
// mapping are read once while the library loads; the port's line settings
// and alternative speeds are read again at every reader open, so changes to
// the "ModeReader" keys and section "BAUDS" take effect at the next open.
// The card-tuning file is read again at the first reader open after its
// last-write time changed. The rules that turn values into settings are
// Config.cpp's, shared with the Linux builds.
//
// Threads: loading runs on the thread that loads the DLL; opening a link on
// the caller's thread (the registry lock only around link creation, the
// registration and the first-use record).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "CardTune.h"
#include "ComParams.h"
#include "Common.h"
#include "Config.h"
#include "ProfileSource.h"
#include "VlinkImpl.h"
#include "variant.h"

namespace {

constexpr const char* kConfigFile = "TOLVCOMM.INI";
constexpr const char* kCardTuneFile = "CardTune.ini";
constexpr const char* kFirstUseFile = "Tavisk.INI";
constexpr const char* kFirstUseSection = "READER";
// An absent RESETRFONCLOSE: the CPC variant resets nothing after a card
// close, the M1 variant resets the RF field every time.
constexpr BYTE kRfResetAbsent = kCpcVariant ? 0 : 255;
// Buffer sizes of the section reads; a section that does not fit is ignored.
constexpr unsigned long kSamSectionSize = 1000;
constexpr unsigned long kCardTimingSectionSize = 10000;
constexpr DWORD kModuleNameSize = 261;

std::string lConfigPath(const VlinkSet::Impl& self) { return self.DllPath + kConfigFile; }

// The line settings of port number iComID (ComParams.cpp).
cfg::ComParams LoadComParams(const VlinkSet::Impl& self, int iComID) {
    return cfg::LoadComParams(ProfileSource(lConfigPath(self), kSamSectionSize), iComID,
                              kCpcVariant);
}

std::vector<std::string> lAlternatives(const cfg::ComParams& params) {
    return cfg::ComAlternatives(params);
}

std::string lModuleFileName(void* hInstance) {
    char name[kModuleNameSize] = {};
    const DWORD n = GetModuleFileNameA(static_cast<HMODULE>(hInstance), name, kModuleNameSize);
    if (n == 0 || n >= kModuleNameSize) return std::string();
    return std::string(name, n);
}

// One string of a version resource, or "" when it is not there.
std::string lVersionString(const std::vector<char>& info, const char* block, const char* name) {
    char query[128];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%s\\%s", block, name);
    void* value = nullptr;
    UINT len = 0;
    if (!VerQueryValueA(info.data(), query, &value, &len) || !value || len == 0) {
        return std::string();
    }
    return std::string(static_cast<const char*>(value));
}

// "<description> Version: <file version>" from the DLL's own version
// resource, followed by " (release <product version>)" when the resource
// names the release and the build, so that a lane's trace tells support
// which release is installed; "" when the resource cannot be read.
std::string lVersionLine(void* hInstance) {
    const std::string file = lModuleFileName(hInstance);
    if (file.empty()) return std::string();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &ignored);
    if (size == 0) return std::string();
    std::vector<char> info(size);
    if (!GetFileVersionInfoA(file.c_str(), 0, size, info.data())) return std::string();

    char block[16];
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translation = nullptr;
    UINT len = 0;
    if (VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                       reinterpret_cast<void**>(&translation), &len) &&
        translation && len >= sizeof(Translation)) {
        std::snprintf(block, sizeof block, "%04X%04X", translation->language,
                      translation->codePage);
    } else {
        std::snprintf(block, sizeof block, "%04X04B0", GetUserDefaultLangID());
    }
    const std::string version = lVersionString(info, block, "FileVersion");
    const std::string description = lVersionString(info, block, "FileDescription");
    if (version.empty() || description.empty()) return std::string();
    const std::string release = lVersionString(info, block, "ProductVersion");
    std::string line = description + " Version: " + version;
    if (!release.empty()) line += " (release " + release + ")";
    return line;
}

// Notes the first successful open of a port in "Tavisk.INI" (CPC variant):
// the time in seconds since 1970, written once per port number.
void lRecordFirstUse(const VlinkSet::Impl& self, int iComID) {
    const std::string path = self.DllPath + kFirstUseFile;
    char key[16];
    std::snprintf(key, sizeof key, "%d", iComID);
    if (GetPrivateProfileIntA(kFirstUseSection, key, 0, path.c_str()) != 0) return;
    char value[16];
    std::snprintf(value, sizeof value, "%u", static_cast<unsigned int>(std::time(nullptr)));
    WritePrivateProfileStringA(kFirstUseSection, key, value, path.c_str());
}

int lPortNumber(const char* port) { return cfg::ComPortNumber(port); }

}  // namespace

void VlinkSet::Impl::LoadConfiguration() {
    // A missing file reads as every key absent: the defaults stay.
    cfg::LoadInitParams(ProfileSource(lConfigPath(*this), kSamSectionSize), kRfResetAbsent,
                        GblINIParameters, CPCSam);
    os::Lock lock(mLock);
    cfg::LoadSamMapping(ProfileSource(lConfigPath(*this), kSamSectionSize), SamSlotMapping);
}

int VlinkSet::Impl::iOpenLink(const char* port, const char* szParas) {
    int result = -1;
    std::shared_ptr<TVLink> link;
    try {
        const int iComID = lPortNumber(port);
        // Read for this open only; two opens at once each keep their own.
        const cfg::ComParams params = LoadComParams(*this, iComID);
        {
            os::Lock lock(mLock);
            link = lNewLink();
        }
        // The trace log writes the version line right after it opens.
        const std::string versionLine = DllPath.empty() ? std::string() : lVersionLine(hInstance);
        if (!versionLine.empty()) link->PreLogMsg(versionLine.c_str());

        os::LineSettings settings;
        if (szParas && *szParas) {
            settings.text = szParas;
        } else {
            settings.text = cfg::OpenLineSettings(params, kCpcVariant);
        }
        settings.lowLatency = GblINIParameters.LowLatency;
        std::vector<std::string> alternatives = lAlternatives(params);
        // A port mapped to a network port opens that instead of its COM port.
        std::string device = port ? port : "";
        cfg::PortChoice net;
        if (cfg::ChooseNetPort(ProfileSource(lConfigPath(*this), kSamSectionSize), port, net)) {
            device = net.device;
            settings.text = net.settings.text;
            alternatives = net.alternatives;
        }
        for (const std::string& alt : alternatives) link->AddCommsSettings(alt.c_str());

        // The notes are about the COM port's settings: none for a network port.
        if (device == (port ? port : "")) lTraceNotes(*link, params.notes);
        result = link->OpenLink(device.c_str(), settings);
        if (result == 0) {
            if (!versionLine.empty()) link->LogMessage(versionLine.c_str());
            const int handle = lRegister(link);
            if (kCpcVariant) {
                os::Lock lock(mLock);
                lRecordFirstUse(*this, iComID);
            }
            return handle;
        }
    } catch (...) {
        // The result reached so far stands; a link that never answered is -1.
        if (result == 0) result = -1;
    }
    return lEndFailedOpen(link, port, result);
}

// ---- The card-tuning file ----

struct CardTune::FileState {
    // The file's last-write time as it was last read; reading again only
    // when it changed.
    FILETIME lastWrite = {};
    bool known = false;
};

namespace {

// The file's last-write time; false when the file is not there.
bool lFindTuningFile(const std::string& path, FILETIME& lastWrite) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(path.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    lastWrite = found.ftLastWriteTime;
    return true;
}

}  // namespace

CardTune::CardTune(const char* DllPath)
    : CardTuneIni(std::string(DllPath ? DllPath : "") + kCardTuneFile),
      ini(std::make_unique<FileState>()) {
    FILETIME lastWrite;
    if (!lFindTuningFile(CardTuneIni, lastWrite)) return;
    ini->lastWrite = lastWrite;
    ini->known = true;
    lReadFile();
}

CardTune::~CardTune() = default;

bool CardTune::HasParms() {
    FILETIME lastWrite;
    if (!lFindTuningFile(CardTuneIni, lastWrite)) {
        iniStatus = 0;
        return false;
    }
    if (!ini->known || CompareFileTime(&lastWrite, &ini->lastWrite) != 0) {
        ini->lastWrite = lastWrite;
        ini->known = true;
        lReadFile();
    }
    return iniStatus == 2;
}

bool CardTune::lReadFile() {
    iniVersion = GetPrivateProfileIntA("CONFIGURATION", "VERSION", 0, CardTuneIni.c_str());
    ResetParam();
    ReadIniFile(CardTuneIni.c_str());
    lFinishRecord();
    return true;
}

void CardTune::ReadIniFile(const char* iniFilePath) {
    // File order, repeats included.
    for (const auto& [name, value] :
         ProfileSource(iniFilePath, kCardTimingSectionSize).GetSection("CARDTIMING")) {
        AppendNamed(name.c_str(), value.c_str());
    }
}

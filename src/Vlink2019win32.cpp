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
#include "Common.h"
#include "Config.h"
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
constexpr const char* kDefaultLine = "38400,N,8,1";
constexpr const char* kFastLine = "115200,N,8,1";
// Buffer sizes of the section reads; a section that does not fit is ignored.
constexpr DWORD kSamSectionSize = 1000;
constexpr DWORD kCardTimingSectionSize = 10000;
constexpr DWORD kValueSize = 1024;
// No setting is longer than this (the profile functions take at most 64 KiB).
constexpr DWORD kLargestValue = 65536;
constexpr DWORD kModuleNameSize = 261;

// One INI file read through the profile functions.
class ProfileSource : public cfg::ConfigSource {
public:
    ProfileSource(std::string path, DWORD sectionSize)
        : path_(std::move(path)), sectionSize_(sectionSize) {}

    std::string GetText(const char* section, const char* key) const override {
        // A value that fills the buffer may have been cut: read it again
        // into a larger one, so every text setting is taken whole.
        for (DWORD size = kValueSize;; size *= 2) {
            std::vector<char> value(size);
            const DWORD n = GetPrivateProfileStringA(section, key, cfg::kAbsentText, value.data(),
                                                     size, path_.c_str());
            if (n + 1 < size || size >= kLargestValue) return std::string(value.data(), n);
        }
    }

    long GetInt(const char* section, const char* key, long def) const override {
        return static_cast<int>(
            GetPrivateProfileIntA(section, key, static_cast<INT>(def), path_.c_str()));
    }

    std::vector<std::pair<std::string, std::string>> GetSection(
        const char* section) const override {
        std::vector<std::pair<std::string, std::string>> out;
        std::vector<char> buf(sectionSize_);
        const DWORD n = GetPrivateProfileSectionA(section, buf.data(), sectionSize_, path_.c_str());
        if (n == 0 || n >= sectionSize_ - 2) return out;  // empty, or cut short
        for (const char* line = buf.data(); *line; line += std::strlen(line) + 1) {
            const char* eq = std::strchr(line, '=');
            if (eq) {
                out.emplace_back(std::string(line, eq), std::string(eq + 1));
            } else {
                out.emplace_back(std::string(line), std::string());
            }
        }
        return out;
    }

private:
    std::string path_;
    DWORD sectionSize_;
};

std::string lConfigPath(const VlinkSet::Impl& self) { return self.DllPath + kConfigFile; }

// The line settings of one open and the alternative speeds that go with them.
struct ComParams {
    std::string CommsMode;
    std::string BaudList;
    std::vector<std::string> notes;  // for the trace (lTraceNotes)
};

// The line settings for port number iComID: "COMMS" / "ModeReader<n>" (or
// "Mode" for port 0), a device part before the first colon, then either a
// number (the line then runs at 115200 baud, whatever the number) or the
// name of a "BAUDS" entry followed by the rest of the settings.
ComParams LoadComParams(const VlinkSet::Impl& self, int iComID) {
    const ProfileSource src(lConfigPath(self), kSamSectionSize);
    char key[32];
    std::snprintf(key, sizeof key, "ModeReader%d", iComID);
    std::string value = src.GetText("COMMS", key);
    if (cfg::IsAbsent(value) && iComID == 0) value = src.GetText("COMMS", "Mode");

    ComParams params;
    if (cfg::IsAbsent(value)) {
        if (!kCpcVariant) {
            params.CommsMode = kDefaultLine;
        } else if (iComID <= 0) {
            params.CommsMode = kFastLine;
        }
        return params;
    }
    const size_t colon = value.find(':');
    const std::string rest = colon == std::string::npos ? value : value.substr(colon + 1);
    if (LeadingNumber(rest.c_str()) != 0) {
        params.CommsMode = kFastLine;
        if (LeadingNumber(rest.c_str()) != LeadingNumber(kFastLine)) {
            params.notes.push_back(std::string("Warning: ") + key + "=" + value +
                                   ": the line runs at " + kFastLine +
                                   " (a speed given as a number is overridden; a BAUDS list "
                                   "sets other speeds)");
        }
        return params;
    }
    const size_t comma = rest.find(',');
    if (comma == std::string::npos) {
        params.CommsMode = kDefaultLine;
        return params;
    }
    const std::string list = src.GetText("BAUDS", rest.substr(0, comma).c_str());
    if (cfg::IsAbsent(list)) {
        params.CommsMode = kDefaultLine;
        return params;
    }
    params.CommsMode = rest;
    params.BaudList = list;
    return params;
}

// The alternative line settings: every listed speed with the settings' own
// parity, data and stop bits ("9600" and "AUTO,N,8,1" give "9600,N,8,1").
std::vector<std::string> lAlternatives(const ComParams& params) {
    std::vector<std::string> out;
    const size_t comma = params.CommsMode.find(',');
    if (params.BaudList.empty() || comma == std::string::npos) return out;
    const std::string tail = params.CommsMode.substr(comma);
    size_t start = 0;
    while (start <= params.BaudList.size()) {
        size_t end = params.BaudList.find(',', start);
        if (end == std::string::npos) end = params.BaudList.size();
        out.push_back(params.BaudList.substr(start, end - start) + tail);
        start = end + 1;
    }
    return out;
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

// The port number of a name such as "COM3": the decimal number that starts
// at its fourth character (0 when there is none).
int lPortNumber(const char* port) {
    if (!port || std::strlen(port) < 3) return 0;
    return LeadingNumber(port + 3);
}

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
        const ComParams params = LoadComParams(*this, iComID);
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
            settings.text = kCpcVariant ? kFastLine : params.CommsMode;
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
    if (link) {
        try {
            lTraceFailedOpen(*link, port, result > 0 ? -result : result);
            link->CloseLink();
        } catch (...) {
            // The link is dropped all the same.
        }
    }
    return result > 0 ? -result : result;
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

// Linux builds: the configuration files and opening a link.
//
// "tolvcomm.ini" and "cardtune.ini" are looked for where platform/config_dir.h
// says (the directory TOLLRDR_CONFIG_DIR names, or else the working directory
// and then "/etc/tolv/"), and read with SimpleIni. The configuration goes into
// the registry's one shared store, each load merging into it; the rules that
// turn values into settings are Config.cpp's. Loading runs once, from the
// load hook, before any reader is opened; the card-tuning file is read again
// at every reader open, on the opening thread under the registry's tuning
// lock. Opening a link runs on the caller's thread.
#include <strings.h>

#include <map>
#include <string>

#include "CardTune.h"
#include "SimpleIniSource.h"
#include "VlinkImpl.h"
#include "platform/config_dir.h"

namespace {

constexpr const char* kConfigFile = "tolvcomm.ini";
constexpr const char* kCardTuneFile = "cardtune.ini";
// An absent RESETRFONCLOSE resets the RF field after every card close.
constexpr BYTE kRfResetAbsent = 255;

struct SimpleIniStore : ConfigStore {
    CSimpleIniA ini{false, false, false};
};

CSimpleIniA& lStore(VlinkSet::Impl& self) {
    if (!self.ini) self.ini = std::make_unique<SimpleIniStore>();
    return static_cast<SimpleIniStore&>(*self.ini).ini;
}

// Finds the configuration file and merges it into the shared store; false
// when there is none or it cannot be loaded.
bool lLoadConfigFile(VlinkSet::Impl& self) {
    const std::string path = os::findConfigFile(kConfigFile);
    if (path.empty()) return false;
    return lStore(self).LoadFile(path.c_str()) >= 0;
}

void LoadInitFile(VlinkSet::Impl& self) {
    if (!lLoadConfigFile(self)) return;
    cfg::LoadInitParams(cfg::SimpleIniSource(lStore(self)), kRfResetAbsent, self.GblINIParameters,
                        self.CPCSam);
}

void LoadComMapping(VlinkSet::Impl& self) {
    if (!lLoadConfigFile(self)) return;
    cfg::LoadComMapping(cfg::SimpleIniSource(lStore(self)), self.PortMapping);
}

void LoadSamMapping(VlinkSet::Impl& self) {
    if (!lLoadConfigFile(self)) return;
    os::Lock lock(self.mLock);
    cfg::LoadSamMapping(cfg::SimpleIniSource(lStore(self)), self.SamSlotMapping);
}

}  // namespace

void VlinkSet::Impl::LoadConfiguration() {
    LoadInitFile(*this);
    LoadComMapping(*this);
    LoadSamMapping(*this);
}

int VlinkSet::Impl::iOpenLink(const char* port, const char* /*szParas: not used on Linux*/) {
    int result = -1;
    std::shared_ptr<TVLink> link;
    try {
        {
            os::Lock lock(mLock);
            link = lNewLink();
        }
        // PortMapping is written only while the library loads: no lock.
        cfg::PortChoice choice = cfg::ChoosePort(PortMapping, port);
        choice.settings.lowLatency = GblINIParameters.LowLatency;
        for (const std::string& speed : choice.alternatives) link->AddCommsSettings(speed.c_str());
        lTraceNotes(*link, choice.notes);
        result = link->OpenLink(choice.device.c_str(), choice.settings);
        if (result == 0) return lRegister(link);
    } catch (...) {
        // The result reached so far stands; a link that never answered is -1.
        if (result == 0) result = -1;
    }
    return lEndFailedOpen(link, port, result);
}

// ---- The card-tuning file ----

// Names compared without regard to case, as SimpleIni compares them.
struct lNoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

struct CardTune::FileState {
    // Every "CARDTIMING" entry read so far: each reading merges into it, so
    // a name once read stays, with the value it was last read with. Each
    // reading parses the file into a store of its own: loading again and
    // again into one SimpleIni store keeps a copy of every value it
    // replaces, which grew the memory at every reader open.
    std::map<std::string, std::string, lNoCaseLess> timing;
};

CardTune::CardTune(const char* /*DllPath: the file is found by name*/)
    : CardTuneIni(kCardTuneFile), ini(std::make_unique<FileState>()) {
    lReadFile();
}

CardTune::~CardTune() = default;

bool CardTune::HasParms() {
    // A file that went away stops the sending; the old record is kept.
    if (os::findConfigFile(CardTuneIni).empty()) return false;
    lReadFile();
    return iniStatus == 2;
}

bool CardTune::lReadFile() {
    const std::string path = os::findConfigFile(CardTuneIni);
    if (path.empty()) return false;
    CSimpleIniA file(false, false, false);
    if (file.LoadFile(path.c_str()) < 0) return false;
    // A version once read stays, as every other merged value does.
    if (file.GetValue("CONFIGURATION", "VERSION", nullptr) != nullptr) {
        iniVersion = static_cast<unsigned int>(file.GetLongValue("CONFIGURATION", "VERSION", 0));
    }
    for (const auto& [name, value] : cfg::SimpleIniSource(file).GetSection("CARDTIMING")) {
        ini->timing[name] = value;
    }
    ResetParam();
    ReadIniFile(path.c_str());
    lFinishRecord();
    return true;
}

void CardTune::ReadIniFile(const char* /*iniFilePath: already merged into the entries*/) {
    for (const auto& [name, value] : ini->timing) AppendNamed(name.c_str(), value.c_str());
}

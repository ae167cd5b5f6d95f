// Fuzzes the configuration file "tolvcomm.ini" (CPC variant rules, the
// richer set): any text parsed as the library parses it, every setting read
// from it, and every mapped port opened as the registry would choose it.
//
// Checked: text settings are taken whole (the trace file name is the value
// the file holds, and the trace switch the same text upper-cased); masks hold
// units 1 to 6 only (or 255, "every unit"); each port choice names a line
// speed of the speed table and, for a speed list, one alternative per listed
// speed.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Config.h"
#include "SimpleIniSource.h"

namespace {

constexpr int kSpeedCodes[] = {9, 10, 11, 12, 13, 14, 15, 4097, 4098, 4099};
constexpr BYTE kUnitMask = 0x3F;

// The text a setting reads as: the value whole, or its default when absent.
std::string expectedText(const cfg::ConfigSource& src, const char* key, const char* def) {
    const std::string value = src.GetText("LOGGING", key);
    return cfg::IsAbsent(value) ? std::string(def) : value;
}

bool sameIgnoringCase(const std::string& upper, const std::string& value) {
    if (upper.size() != value.size()) return false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c =
            value[i] >= 'a' && value[i] <= 'z' ? static_cast<char>(value[i] - 32) : value[i];
        if (upper[i] != c) return false;
    }
    return true;
}

bool knownSpeed(int code) {
    for (int c : kSpeedCodes) {
        if (c == code) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSimpleIniA ini(false, false, false);
    if (ini.LoadData(reinterpret_cast<const char*>(data), size) < 0) return 0;
    const cfg::SimpleIniSource src(ini);

    INIPARAMS params = cfg::DefaultParams();
    int cpcSam = 2;
    cfg::LoadInitParams(src, 255, params, cpcSam);
    if (params.LogFileName != expectedText(src, "LogFileName", "LOGFILE.TXT")) std::abort();
    if (params.LogToFileOn != "No" &&
        !sameIgnoringCase(params.LogToFileOn, expectedText(src, "LogToFileOn", "No"))) {
        std::abort();
    }
    if ((params.scangroup & ~kUnitMask) != 0) std::abort();
    if (params.RFResetOnClose != 255 && (params.RFResetOnClose & ~kUnitMask) != 0) std::abort();

    std::map<std::string, devComPort> ports;
    cfg::LoadComMapping(src, ports);
    std::map<int, int> sams;
    cfg::LoadSamMapping(src, sams);

    for (const auto& [name, entry] : ports) {
        const cfg::PortChoice choice = cfg::ChoosePort(ports, name.c_str());
        if (choice.device != entry.devFile) std::abort();
        if (!knownSpeed(choice.settings.speedCode)) std::abort();
        if (entry.multiBaud && entry.bauds.find(',') != std::string::npos) {
            size_t commas = 0;
            for (char c : entry.bauds) commas += c == ',';
            if (choice.alternatives.size() != commas + 1) std::abort();
        } else if (!choice.alternatives.empty()) {
            std::abort();
        }
    }
    // A port name that is not mapped falls back to the first serial port.
    const cfg::PortChoice fallback = cfg::ChoosePort(ports, "\x01unmapped");
    if (ports.count("\x01UNMAPPED") == 0 && fallback.device != "ttyS0") std::abort();
    return 0;
}

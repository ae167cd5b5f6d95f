// Windows: one variant's copy of the DLL's configuration rules for the tool
// (see config_rules.h). "TOLVCOMM.INI" is read through the profile
// functions, as the DLL reads it; a port name such as "COM6" is opened as
// that COM port, with the line settings of its "ModeReader6" entry by the
// library's own rules (ComParams.h), unless its "COMMS" entry maps it to a
// network port. The build compiles this unit with the library's
// configuration units once per variant, their namespace renamed
// (TOLLRDR_TOOL_RULES names this copy's), as config_rules_variant.cpp on
// Linux.
#include <cctype>

#include "ComParams.h"
#include "Common.h"
#include "ProfileSource.h"
#include "config_rules.h"
#include "variant.h"

#ifndef TOLLRDR_TOOL_RULES
#error "TOLLRDR_TOOL_RULES must name the variant's namespace (rules_m1 or rules_cpc)"
#endif

namespace tollrdr::tool::TOLLRDR_TOOL_RULES {
namespace {

// As large as the library's section buffer.
constexpr unsigned long kSectionSize = 1000;

// The values of no file: every key absent, as for the DLL without one.
class NoFile : public cfg::ConfigSource {
public:
    std::string GetText(const char*, const char*) const override { return cfg::kAbsentText; }
    long GetInt(const char*, const char*, long def) const override { return def; }
    std::vector<std::pair<std::string, std::string>> GetSection(const char*) const override {
        return {};
    }
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

template <typename Use>
auto withSource(const std::optional<std::string>& path, Use&& use) {
    // The profile functions take a path with backslashes only as a path.
    if (path) {
        std::string file = *path;
        for (char& c : file) c = c == '/' ? '\\' : c;
        return use(ProfileSource(file, kSectionSize));
    }
    return use(NoFile());
}

PortRoute routeOf(const cfg::ConfigSource& src, const std::string& portName) {
    constexpr bool cpc = kCpcVariant;
    PortRoute r;
    r.name = upper(portName);
    r.device = r.name;
    // A port mapped to a network port: the DLL connects to that instead.
    cfg::PortChoice net;
    if (cfg::ChooseNetPort(src, r.name.c_str(), net)) {
        r.entry = r.name + "=" + src.GetText("COMMS", r.name.c_str());
        r.device = net.device;
        r.speedCode = speedCodeOf(LeadingNumber(net.settings.text.c_str()));
        for (const std::string& alt : net.alternatives)
            r.alternatives.push_back(LeadingNumber(alt.c_str()));
        return r;
    }
    const int id = cfg::ComPortNumber(r.name.c_str());
    const std::string key = cfg::ComModeKey(id);
    if (r.name.rfind("COM", 0) == 0 && id > 0) r.settingsKey = key;
    const std::string value = src.GetText("COMMS", key.c_str());
    if (!cfg::IsAbsent(value)) {
        r.entry = key + "=" + value;
    } else if (id == 0) {
        const std::string mode = src.GetText("COMMS", "Mode");
        if (!cfg::IsAbsent(mode)) r.entry = "Mode=" + mode;
    }
    const cfg::ComParams params = cfg::LoadComParams(src, id, cpc);
    r.speedCode = speedCodeOf(LeadingNumber(cfg::OpenLineSettings(params, cpc).c_str()));
    for (const std::string& alt : cfg::ComAlternatives(params))
        r.alternatives.push_back(LeadingNumber(alt.c_str()));
    static const std::string kWarning = "Warning: ";
    for (const std::string& note : params.notes)
        r.notes.push_back(note.rfind(kWarning, 0) == 0 ? note.substr(kWarning.size()) : note);
    return r;
}

ConfigView readWith(const std::optional<std::string>& path) {
    ConfigView view;
    view.path = path;
    withSource(path, [&](const cfg::ConfigSource& src) {
        // The ports the file gives settings to: "ModeReader<n>" is COM<n>.
        static const std::string kKey = "MODEREADER";
        for (const auto& [key, value] : src.GetSection("COMMS")) {
            const std::string k = upper(key);
            if (k.rfind(kKey, 0) != 0 || LeadingNumber(k.c_str() + kKey.size()) <= 0) continue;
            const std::string name = "COM" + std::to_string(LeadingNumber(k.c_str() + kKey.size()));
            if (!view.ports.count(name)) view.ports.emplace(name, routeOf(src, name));
        }
        INIPARAMS params = cfg::DefaultParams();
        int cpcSam = 0;
        cfg::LoadInitParams(src, 255, params, cpcSam);
        view.trace.on = std::string(params.LogToFileOn) == "YES";
        view.trace.fileName = params.LogFileName;
        view.trace.level = params.LogLevel;
        return 0;
    });
    return view;
}

}  // namespace

ConfigView readConfig(const std::optional<std::string>& path) { return readWith(path); }

PortRoute route(const ConfigView& view, const std::string& portName) {
    return withSource(view.path,
                      [&](const cfg::ConfigSource& src) { return routeOf(src, portName); });
}

}  // namespace tollrdr::tool::TOLLRDR_TOOL_RULES

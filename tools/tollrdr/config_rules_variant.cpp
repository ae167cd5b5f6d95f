// One variant's copy of the library's configuration rules for the tool (see
// config_rules.h). The build compiles this unit and src/Config.cpp once per
// variant with TOLLRDR_VARIANT_CPC set and the library's namespace renamed
// (TOLLRDR_TOOL_RULES names this copy's namespace), so both copies live in
// one program.
#include <unistd.h>

#include "Common.h"
#include "SimpleIniSource.h"
#include "config_rules.h"

#ifndef TOLLRDR_TOOL_RULES
#error "TOLLRDR_TOOL_RULES must name the variant's namespace (rules_m1 or rules_cpc)"
#endif

namespace tollrdr::tool::TOLLRDR_TOOL_RULES {
namespace {

PortRoute routeOf(const std::map<std::string, devComPort>& mapping, const std::string& name,
                  std::optional<std::string> entry) {
    const cfg::PortChoice choice = cfg::ChoosePort(mapping, name.c_str());
    PortRoute r;
    r.name = name;
    for (char& c : r.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r.entry = std::move(entry);
    r.device = choice.device;
    r.speedCode = choice.settings.speedCode;
    for (const std::string& alt : choice.alternatives)
        r.alternatives.push_back(LeadingNumber(alt.c_str()));
    return r;
}

std::map<std::string, devComPort> mappingOf(const cfg::ConfigSource& src) {
    std::map<std::string, devComPort> mapping;
    cfg::LoadComMapping(src, mapping);
    return mapping;
}

}  // namespace

ConfigView readConfig(const std::optional<std::string>& path) {
    ConfigView view;
    view.path = path;
    CSimpleIniA ini(false, false, false);
    if (path && ini.LoadFile(path->c_str()) < 0) view.parsed = false;
    const cfg::SimpleIniSource src(ini);
    const auto mapping = mappingOf(src);
    for (const auto& [key, value] : src.GetSection("COMMS")) {
        PortRoute r = routeOf(mapping, key, key + "=" + value);
        if (!view.ports.count(r.name)) view.ports.emplace(r.name, r);
    }
    INIPARAMS params = cfg::DefaultParams();
    int cpcSam = 0;
    cfg::LoadInitParams(src, 255, params, cpcSam);
    view.trace.on = params.LogToFileOn == "YES";
    view.trace.fileName = params.LogFileName;
    view.trace.level = params.LogLevel;
    return view;
}

PortRoute route(const ConfigView& view, const std::string& portName) {
    std::string upper = portName;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto found = view.ports.find(upper);
    if (found != view.ports.end()) return found->second;
    return routeOf({}, portName, std::nullopt);
}

}  // namespace tollrdr::tool::TOLLRDR_TOOL_RULES

// The configuration values of a SimpleIni store (Linux builds).
//
// Stores are built with UTF-8, multi-key and multi-line handling off;
// section and key names compare without regard to case, and a section's keys
// come in alphabetical order, each once, with the value of its last
// occurrence. Used by the Linux loading of both INI files and by the tests
// of the configuration rules. Not locked: used while the library loads or
// under the owner's lock.
#pragma once

// Only the narrow-character store is used, with UTF-8 handling off: no
// character conversion library is needed, and the parser is used header-only.
#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#ifndef SI_IMPLEMENTATION
#define SI_IMPLEMENTATION
#endif
#include <SimpleIni.h>

#include <string>
#include <utility>
#include <vector>

#include "Config.h"

namespace cfg {

class SimpleIniSource : public ConfigSource {
public:
    explicit SimpleIniSource(const CSimpleIniA& ini) : ini_(ini) {}

    std::string GetText(const char* section, const char* key) const override {
        return ini_.GetValue(section, key, kAbsentText);
    }

    long GetInt(const char* section, const char* key, long def) const override {
        return ini_.GetLongValue(section, key, def);
    }

    std::vector<std::pair<std::string, std::string>> GetSection(
        const char* section) const override {
        std::vector<std::pair<std::string, std::string>> out;
        CSimpleIniA::TNamesDepend keys;
        ini_.GetAllKeys(section, keys);
        for (const auto& key : keys) {
            const char* value = ini_.GetValue(section, key.pItem, "");
            out.emplace_back(key.pItem, value ? value : "");
        }
        return out;
    }

private:
    const CSimpleIniA& ini_;
};

}  // namespace cfg

// Windows builds: one INI file read through the profile functions
// (GetPrivateProfileStringA and its kin), which read the file afresh at
// every call, as a ConfigSource. The library reads "TOLVCOMM.INI" and
// "CardTune.ini" with it, and the Windows tool reads them the same way.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Config.h"

class ProfileSource : public cfg::ConfigSource {
public:
    // sectionSize: the buffer of a section read; a section that does not
    // fit reads as empty.
    ProfileSource(std::string path, unsigned long sectionSize)
        : path_(std::move(path)), sectionSize_(sectionSize) {}

    std::string GetText(const char* section, const char* key) const override;
    long GetInt(const char* section, const char* key, long def) const override;
    std::vector<std::pair<std::string, std::string>> GetSection(const char* section) const override;

private:
    std::string path_;
    unsigned long sectionSize_;
};

// The rules of the configuration file "tolvcomm.ini", apart from where the
// file is found and how it is parsed.
//
// A platform loader (SimpleIni on Linux builds, the profile functions on
// Windows builds) offers the file's values through ConfigSource; the
// functions here turn them into the registry's settings: the global
// INIPARAMS, the port mapping and the SAM slot mapping, with every default,
// the "X" rule and the variant's port and speed rules. Pure functions of
// their arguments, run while the library loads; any thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "incl/ctypes.h"
#include "incl/wincomms.h"
#include "platform/os.h"

// One entry of the port mapping (section "COMMS").
struct devComPort {
    std::string devFile;     // device name under "/dev/", or a network port's URL
    int baudRateID = 15;     // M1 variant: termios speed code
    std::string bauds;       // CPC variant: one speed, or the "BAUDS" list
    bool multiBaud = false;  // CPC variant: bauds is a list
    std::string speedNote;   // a configured speed that is no line speed, or ""
};

namespace cfg {

// What a text value reads as when the key is absent; a value beginning with
// an upper-case X counts as absent too.
constexpr const char* kAbsentText = "X";

// The values of one configuration file.
class ConfigSource {
public:
    virtual ~ConfigSource() = default;
    // The value, or kAbsentText when the key is absent.
    virtual std::string GetText(const char* section, const char* key) const = 0;
    // The value as an integer, or def when it is absent (or, as the platform
    // reads numbers, not a number).
    virtual long GetInt(const char* section, const char* key, long def) const = 0;
    // Every key of a section with its value, in the platform's order.
    virtual std::vector<std::pair<std::string, std::string>> GetSection(
        const char* section) const = 0;
};

// The "X" rule.
bool IsAbsent(const std::string& value);

// Upper-cases letters a to z in place; returns s.
char* strupr(char* s);

// A unit list such as "1,3" as a bit mask: bit n-1 for every n from 1 to 6;
// anything else in the list is ignored.
BYTE ParseNumbers(const char* numlist);

// The security flags from the two ranks of section "SECURITY" (-1 absent).
void ApplySecurityRanks(long kmtRank, long samRank, INIPARAMS& params);

// The settings a registry starts with, before any file is read.
INIPARAMS DefaultParams();

// Fills the global settings (and, in the CPC variant, the CPC SAM slot) from
// the file, key by key; absent keys keep what the settings hold already
// except where the rule gives a default. rfResetAbsent is the RF reset
// policy of an absent "RESETRFONCLOSE".
void LoadInitParams(const ConfigSource& src, BYTE rfResetAbsent, INIPARAMS& params, int& CPCSam);

// One "COMMS" entry: its value split into device and speed, the speed as the
// variant keeps it (the CPC variant's "BAUDS" lists included). A device
// part that is a network port's URL ("rfc2217://host:4001:115200") ends
// after the URL's port number; the speed part follows as for a serial line.
devComPort ParseComEntry(const ConfigSource& src, const std::string& value);
// Every "COMMS" entry under its upper-cased name; a name already present
// keeps its first entry.
void LoadComMapping(const ConfigSource& src, std::map<std::string, devComPort>& mapping);

// Every "SAM_MAPPING" entry as numbers; a slot already present keeps its
// first value.
void LoadSamMapping(const ConfigSource& src, std::map<int, int>& mapping);

// How the Linux registry opens a port name: the device under "/dev/", the
// line speed and the alternative speeds to add to the link (CPC variant).
struct PortChoice {
    std::string device;
    os::LineSettings settings;
    std::vector<std::string> alternatives;
    std::vector<std::string> notes;  // for the trace: what the caller may not expect
};
PortChoice ChoosePort(const std::map<std::string, devComPort>& mapping, const char* port);

// Windows builds, which open a port name as the COM port of that name: the
// network port the name is mapped to instead, when its "COMMS" entry is a
// URL ("COM5=rfc2217://ds-lane7:4001:115200"). The speed part reads as on
// Linux builds; the settings and the alternatives come as settings texts
// ("115200,N,8,1"). False, and nothing chosen, for any other entry.
bool ChooseNetPort(const ConfigSource& src, const char* port, PortChoice& choice);

// The two value bytes of the card-mode request (CPC variant).
BYTE CardModeOf(const INIPARAMS& params);
BYTE Sec1stSamByteOf(const INIPARAMS& params);

}  // namespace cfg

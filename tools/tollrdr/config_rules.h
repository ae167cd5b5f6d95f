// What the library makes of a "tolvcomm.ini": which file it reads, the port
// mapping (device, line speed, alternative speeds) and the trace settings,
// for doctor, ports and the trace the tool switches on.
//
// The rules are the library's own: its configuration unit (src/Config.cpp)
// is compiled into the tool once per variant, each copy in a namespace of
// its own (config_rules_variant.cpp), and the file is parsed with the same
// INI reader. The speed table is the library's too (BaudRateID).
//
// Threads: pure functions of their arguments and the file system.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library.h"
#include "net_port_check.h"
#include "tool_os.h"

namespace tollrdr::tool {

// Where the library looks for its configuration file, in order (the DLL:
// in its own directory only).
inline constexpr const char* kConfigFileName =
    kConfigFromWorkingDirectory ? "tolvcomm.ini" : "TOLVCOMM.INI";
inline constexpr const char* kSystemConfigDir = "/etc/tolv/";

// The file the library loaded in `dir` would read: dir/name when readable,
// else (Linux) /etc/tolv/name when readable, else nullopt.
std::optional<std::string> findConfigFile(const std::string& dir, const std::string& name);

// How the library opens one port name.
struct PortRoute {
    std::string name;                  // the port name, upper case ("COM1")
    std::optional<std::string> entry;  // the [COMMS] value it came from; none: not mapped
    std::string device;  // under /dev/ ("ttyUSB0", "pts/7"; Windows: "COM3"), or a network URL
    int speedCode = 0;   // the termios speed code it opens at
    std::vector<int> alternatives;   // the speeds the link tries in turn (CPC lists)
    std::vector<std::string> notes;  // Windows: what the DLL warns about the entry
    std::string settingsKey;         // Windows: its key in [COMMS] ("ModeReader3"), or ""

    // The device's path, or a network port's URL as it is.
    std::string devicePath() const {
        return isNetworkDevice(device) ? device : kDeviceDirectory + device;
    }
};

struct TraceSettings {
    bool on = false;  // LogToFileOn is "YES"
    std::string fileName;
    int level = 0;
};

// One configuration file as the variant's library reads it.
struct ConfigView {
    std::optional<std::string> path;         // none: no file, the library's defaults
    bool parsed = true;                      // false: the file could not be parsed
    std::map<std::string, PortRoute> ports;  // every [COMMS] entry by upper-case name
    TraceSettings trace;

    // The route of a port name, mapped or not (then the library's default).
    PortRoute route(const std::string& portName) const;
    Variant variant = Variant::M1;
};

// Reads `path` (or nothing) with the rules of the variant.
ConfigView readConfig(Variant variant, const std::optional<std::string>& path);

// The line speeds of the library's speed table, lowest first.
const std::vector<int>& speedTable();
// The speed code of a rate, and the rate of a speed code (0: none).
int speedCodeOf(int baud);
int baudOfCode(int speedCode);

// The per-variant copies of the library's rules (config_rules_variant.cpp).
namespace rules_m1 {
ConfigView readConfig(const std::optional<std::string>& path);
PortRoute route(const ConfigView& view, const std::string& portName);
}  // namespace rules_m1
namespace rules_cpc {
ConfigView readConfig(const std::optional<std::string>& path);
PortRoute route(const ConfigView& view, const std::string& portName);
}  // namespace rules_cpc

}  // namespace tollrdr::tool

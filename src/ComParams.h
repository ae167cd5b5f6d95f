// Windows builds: the line settings a COM port is opened with, from
// "TOLVCOMM.INI" section "COMMS" and section "BAUDS". The library reads them
// at every reader open; the Windows tool's doctor reads them by the same
// rules. Pure functions of their arguments (cpc: the variant asking, the
// library's kCpcVariant); any thread.
#pragma once

#include <string>
#include <vector>

#include "Config.h"

namespace cfg {

// The settings text of one open ("38400,N,8,1") and the "BAUDS" list that
// goes with it ("" when none).
struct ComParams {
    std::string CommsMode;
    std::string BaudList;
    // For the trace: what the caller may not expect ("Warning: ..." lines).
    std::vector<std::string> notes;
};

// The default line settings, and those of a speed given as a number.
inline constexpr const char* kDefaultLine = "38400,N,8,1";
inline constexpr const char* kFastLine = "115200,N,8,1";

// The port number of a name such as "COM3": the decimal number that starts
// at its fourth character (0 when there is none).
int ComPortNumber(const char* port);

// The key of port number iComID in section "COMMS" ("ModeReader3").
std::string ComModeKey(int iComID);

// The line settings for port number iComID: "COMMS" / "ModeReader<n>" (or
// "Mode" for port 0), a device part before the first colon, then either a
// number (the line then runs at 115200 baud, whatever the number) or the
// name of a "BAUDS" entry followed by the rest of the settings.
ComParams LoadComParams(const ConfigSource& src, int iComID, bool cpc);

// The settings text a reader open starts with: the CPC variant starts every
// link at 115200 baud (its alternatives follow), the M1 variant at the
// port's own settings.
std::string OpenLineSettings(const ComParams& params, bool cpc);

// The alternative line settings: every listed speed with the settings' own
// parity, data and stop bits ("9600" and "AUTO,N,8,1" give "9600,N,8,1").
std::vector<std::string> ComAlternatives(const ComParams& params);

}  // namespace cfg

// Windows builds: a COM port's line settings (see ComParams.h).
#include "ComParams.h"

#include <cstdio>
#include <cstring>

#include "Common.h"

namespace cfg {

int ComPortNumber(const char* port) {
    if (!port || std::strlen(port) < 3) return 0;
    return LeadingNumber(port + 3);
}

std::string ComModeKey(int iComID) {
    char key[32];
    std::snprintf(key, sizeof key, "ModeReader%d", iComID);
    return key;
}

ComParams LoadComParams(const ConfigSource& src, int iComID, bool cpc) {
    const std::string key = ComModeKey(iComID);
    std::string value = src.GetText("COMMS", key.c_str());
    if (IsAbsent(value) && iComID == 0) value = src.GetText("COMMS", "Mode");

    ComParams params;
    if (IsAbsent(value)) {
        if (!cpc) {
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
            params.notes.push_back("Warning: " + key + "=" + value + ": the line runs at " +
                                   kFastLine +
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
    if (IsAbsent(list)) {
        params.CommsMode = kDefaultLine;
        return params;
    }
    params.CommsMode = rest;
    params.BaudList = list;
    return params;
}

std::string OpenLineSettings(const ComParams& params, bool cpc) {
    return cpc ? kFastLine : params.CommsMode;
}

std::vector<std::string> ComAlternatives(const ComParams& params) {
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

}  // namespace cfg

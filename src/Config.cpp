// The rules of the configuration file (see Config.h).
#include "Config.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "Common.h"
#include "kmtppp/net_url.h"
#include "variant.h"

namespace cfg {
namespace {

constexpr int kSpeed115200 = 4098;  // B115200
constexpr int kSpeed38400 = 15;     // B38400
constexpr const char* kDefaultDevice = "ttyS0";
constexpr const char* kDefaultCpcBauds = "115200";
constexpr int kHighestUnit = 6;

int lClampInt(long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::string lUpper(std::string text) {
    strupr(text.data());
    return text;
}

// Splits a "COMMS" value at its first colon: device before, speed part
// after. Without a colon the device is the first four characters and the
// speed part the whole value. A network port's URL is the device whole
// (colons and all), up to the colon after its port number; one the library
// cannot use stays whole, for the open to refuse with its reason.
void lSplitComValue(const std::string& value, std::string& device, std::string& speed) {
    if (IsNetUrl(value)) {
        NetUrl url;
        size_t end = 0;
        std::string reason;
        if (!ParseNetUrl(value, url, end, reason)) {
            device = value;
            speed.clear();
            return;
        }
        device = value.substr(0, end);
        speed = end < value.size() ? value.substr(end + 1) : std::string();
        return;
    }
    const size_t colon = value.find(':');
    if (colon == std::string::npos) {
        device = value.substr(0, 4);
        speed = value;
    } else {
        device = value.substr(0, colon);
        speed = value.substr(colon + 1);
    }
}

// The CPC variant's speed text: a plain number stands for itself; a text
// like "AUTO,N,8,1" names a list of section "BAUDS"; anything else is the
// default speed.
void lCpcBauds(const ConfigSource& src, const std::string& speed, devComPort& entry) {
    entry.multiBaud = false;
    if (LeadingNumber(speed.c_str()) != 0) {
        entry.bauds = speed;
        return;
    }
    const size_t comma = speed.find(',');
    if (comma == std::string::npos) {
        entry.bauds = kDefaultCpcBauds;
        return;
    }
    const std::string list = src.GetText("BAUDS", speed.substr(0, comma).c_str());
    if (IsAbsent(list)) {
        entry.bauds = kDefaultCpcBauds;
        return;
    }
    entry.bauds = list;
    entry.multiBaud = true;
}

std::vector<std::string> lSplitList(const std::string& list) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
        out.push_back(
            list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

}  // namespace

bool IsAbsent(const std::string& value) { return !value.empty() && value[0] == 'X'; }

char* strupr(char* s) {
    for (char* p = s; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
    return s;
}

BYTE ParseNumbers(const char* numlist) {
    BYTE mask = 0;
    for (const std::string& piece : lSplitList(numlist ? numlist : "")) {
        const int n = LeadingNumber(piece.c_str());
        if (n >= 1 && n <= kHighestUnit) mask = static_cast<BYTE>(mask | (1u << (n - 1)));
    }
    return mask;
}

void ApplySecurityRanks(long kmtRank, long samRank, INIPARAMS& params) {
    params.AutoSecurity = kmtRank != -1 && samRank != -1;
    // A missing rank counts as the last one.
    const long kmt = kmtRank == -1 ? INT_MAX : kmtRank;
    const long sam = samRank == -1 ? INT_MAX : samRank;
    params.Sec1stSAM = kmt >= sam;
}

INIPARAMS DefaultParams() {
    INIPARAMS params{};
    params.LogToFileOn = "No";
    params.LogFileName = "LOGFILE.TXT";
    params.LogLevel = 0;
    params.scangroup = 0;
    params.RFResetOnClose = 255;
    params.iM1ReadMAxTries = 5;
    params.iM1WriteMAxTries = 5;
    ApplySecurityRanks(-1, -1, params);
    params.LowLatency = true;
    return params;
}

void LoadInitParams(const ConfigSource& src, BYTE rfResetAbsent, INIPARAMS& params, int& CPCSam) {
    const std::string logOn = src.GetText("LOGGING", "LogToFileOn");
    params.LogToFileOn = IsAbsent(logOn) ? std::string("No") : lUpper(logOn);

    const std::string logFile = src.GetText("LOGGING", "LogFileName");
    params.LogFileName = IsAbsent(logFile) ? std::string("LOGFILE.TXT") : logFile;

    params.LogLevel = lClampInt(src.GetInt("LOGGING", "LogLevel", 0));

    if (kCpcVariant) {
        CPCSam = lClampInt(src.GetInt("ADDVALUES", "CPCSAM", 2));
        ApplySecurityRanks(src.GetInt("SECURITY", "KMT", -1), src.GetInt("SECURITY", "SAM", -1),
                           params);
    }

    const std::string scan = src.GetText("RWUnit", "SCAN");
    params.scangroup = IsAbsent(scan) ? 0 : ParseNumbers(scan.c_str());

    params.iM1ReadMAxTries = lClampInt(src.GetInt("ADDVALUES", "M1READBLKRETRY", 5));
    params.iM1WriteMAxTries = lClampInt(src.GetInt("ADDVALUES", "M1WRITEBLKRETRY", 5));

    const std::string reset = src.GetText("ADDVALUES", "RESETRFONCLOSE");
    if (IsAbsent(reset)) {
        params.RFResetOnClose = rfResetAbsent;
    } else if (lUpper(reset) == "ALL") {
        params.RFResetOnClose = 255;
    } else {
        params.RFResetOnClose = ParseNumbers(reset.c_str());
    }

    // On unless the file says NO (or 0, OFF): the driver's own latency
    // setting is then left as it is.
    const std::string lowLatency = src.GetText("ADDVALUES", "LOWLATENCY");
    if (!IsAbsent(lowLatency)) {
        const std::string value = lUpper(lowLatency);
        params.LowLatency = !(value == "NO" || value == "OFF" || value == "0");
    }
}

devComPort ParseComEntry(const ConfigSource& src, const std::string& value) {
    devComPort entry;
    std::string speed;
    lSplitComValue(value, entry.devFile, speed);
    if (kCpcVariant) {
        lCpcBauds(src, speed, entry);
    } else {
        entry.baudRateID = BaudRateID(speed.c_str());
    }
    // A number that is no line speed runs at 38400 baud: said in the trace.
    const std::string given = kCpcVariant ? entry.bauds : speed;
    const int baud = LeadingNumber(given.c_str());
    if (!entry.multiBaud && baud != 0 && baud != 38400 &&
        BaudRateID(given.c_str()) == kSpeed38400) {
        entry.speedNote = "Warning: " + value + ": " + std::to_string(baud) +
                          " is not a line speed; the line runs at 38400 baud";
    }
    return entry;
}

void LoadComMapping(const ConfigSource& src, std::map<std::string, devComPort>& mapping) {
    for (const auto& [key, value] : src.GetSection("COMMS")) {
        mapping.emplace(lUpper(key), ParseComEntry(src, value));
    }
}

void LoadSamMapping(const ConfigSource& src, std::map<int, int>& mapping) {
    for (const auto& [key, value] : src.GetSection("SAM_MAPPING")) {
        mapping.emplace(LeadingNumber(key.c_str()), LeadingNumber(value.c_str()));
    }
}

PortChoice ChoosePort(const std::map<std::string, devComPort>& mapping, const char* port) {
    PortChoice choice;
    // The port name is only a key into the mapping, never a device itself.
    const auto found = mapping.find(lUpper(port ? port : ""));
    if (found == mapping.end()) {
        choice.device = kDefaultDevice;
        choice.settings.speedCode = kCpcVariant ? kSpeed115200 : kSpeed38400;
        choice.notes.push_back(std::string("Warning: port ") + (port ? port : "") +
                               " is not in [COMMS]: the default device " + kDefaultDevice +
                               " is used at " + (kCpcVariant ? "115200" : "38400") + " baud");
        return choice;
    }
    const devComPort& entry = found->second;
    choice.device = entry.devFile;
    if (!entry.speedNote.empty()) choice.notes.push_back(entry.speedNote);
    if (!kCpcVariant) {
        choice.settings.speedCode = entry.baudRateID;
    } else if (!entry.multiBaud) {
        choice.settings.speedCode = BaudRateID(entry.bauds.c_str());
    } else {
        // A speed list: start at 115200 and let the link try every listed
        // speed in turn; a list of one speed adds nothing.
        choice.settings.speedCode = kSpeed115200;
        if (entry.bauds.find(',') != std::string::npos)
            choice.alternatives = lSplitList(entry.bauds);
    }
    return choice;
}

bool ChooseNetPort(const ConfigSource& src, const char* port, PortChoice& choice) {
    const std::string name = lUpper(port ? port : "");
    const std::string value = src.GetText("COMMS", name.c_str());
    if (IsAbsent(value) || !IsNetUrl(value)) return false;
    std::map<std::string, devComPort> entry;
    entry.emplace(name, ParseComEntry(src, value));
    choice = ChoosePort(entry, name.c_str());
    // Every line on a device server runs 8N1 (the RFC 2217 settings sent).
    const auto settingsText = [](int baud) { return std::to_string(baud) + ",N,8,1"; };
    choice.settings.text = settingsText(BaudOfSpeedCode(choice.settings.speedCode));
    for (std::string& alternative : choice.alternatives) {
        alternative = settingsText(LeadingNumber(alternative.c_str()));
    }
    return true;
}

BYTE CardModeOf(const INIPARAMS& params) {
    if (params.AutoSecurity) return 3;
    return params.Sec1stSAM ? 1 : 2;
}

BYTE Sec1stSamByteOf(const INIPARAMS& params) { return params.Sec1stSAM ? 1 : 0; }

}  // namespace cfg

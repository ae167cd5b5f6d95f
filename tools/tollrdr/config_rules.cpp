// Which configuration file the library reads, and the speed table (see
// config_rules.h).
#include "config_rules.h"

#include <unistd.h>

#include "Common.h"

namespace tollrdr::tool {

std::optional<std::string> findConfigFile(const std::string& dir, const std::string& name) {
    std::vector<std::string> dirs{dir + kDirSeparator};
    if (kConfigFromWorkingDirectory) dirs.emplace_back(kSystemConfigDir);
    for (const std::string& d : dirs) {
        const std::string path = d + name;
        if (::access(path.c_str(), R_OK) == 0) return path;
    }
    return std::nullopt;
}

PortRoute ConfigView::route(const std::string& portName) const {
    return variant == Variant::Cpc ? rules_cpc::route(*this, portName)
                                   : rules_m1::route(*this, portName);
}

ConfigView readConfig(Variant variant, const std::optional<std::string>& path) {
    ConfigView view =
        variant == Variant::Cpc ? rules_cpc::readConfig(path) : rules_m1::readConfig(path);
    view.variant = variant;
    return view;
}

const std::vector<int>& speedTable() {
    // The rates the library's table knows: every standard rate that has a
    // code of its own, and 38400, the code every other rate falls back to.
    static const std::vector<int> kTable = [] {
        static const int kStandardRates[] = {50,    75,    110,    134,    150,    200,   300,
                                             600,   1200,  1800,   2400,   4800,   9600,  19200,
                                             38400, 57600, 115200, 230400, 460800, 921600};
        const int fallback = BaudRateID("38400");
        std::vector<int> out;
        for (int rate : kStandardRates) {
            const std::string text = std::to_string(rate);
            if (rate == 38400 || BaudRateID(text.c_str()) != fallback) out.push_back(rate);
        }
        return out;
    }();
    return kTable;
}

int speedCodeOf(int baud) {
    const std::string text = std::to_string(baud);
    return BaudRateID(text.c_str());
}

int baudOfCode(int speedCode) {
    for (int rate : speedTable()) {
        if (speedCodeOf(rate) == speedCode) return rate;
    }
    return 0;
}

}  // namespace tollrdr::tool

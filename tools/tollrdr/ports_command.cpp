// The "ports" command: the serial devices of the machine with their stable
// /dev/serial/by-id names, the port names of tolvcomm.ini that map to each
// (also devices that are not serial ports, such as a simulator's pty), and
// which program holds each. Nothing is opened: the holders come from
// /proc (devices.h).
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "commands.h"
#include "config_rules.h"
#include "devices.h"
#include "net_port_check.h"

namespace tollrdr::tool {
namespace {

// Lists devices by merging two sources into one map keyed by device path: the serial devices of
// the machine and the devices that configured port names lead to. runPorts fills the map first,
// then walks it in path order, looking up presence, holders and by-id names for each row. stateOf
// condenses presence and holders into one phrase. The text line and the JSON object of a device
// are built side by side from the same values.
struct DeviceRow {
    std::vector<std::string> ports;  // "COM1 (115200 baud)"
    // The bare names, for the JSON; ports holds the longer wording for the text line.
    std::vector<std::string> portNames;
};

// stat follows symbolic links, so a link whose target is gone counts as missing, as does a path
// that stat fails on for another reason.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The first match wins, so the order is the ranking: a device both locked by one program and open
// in another is shown as held by the locker.
std::string stateOf(const DeviceHolders& h, bool present) {
    if (!present) return "missing";
    const auto lockers = h.lockers();
    if (!lockers.empty()) return "held by " + holdersText(lockers) + " (locked)";
    const auto users = h.users();
    if (!users.empty()) return "open in " + holdersText(users);
    for (const Holder& x : h.holders) {
        // Owning the pty does not make the port busy, so the device still counts as free and the
        // owner is only named.
        if (x.ptyOwner) return "free (a pty of " + holderText(x) + ")";
    }
    return "free";
}

int runPorts(Context& ctx) {
    const std::string dir = configDirectory(ctx.global);
    const auto path = findConfigFile(dir, kConfigFileName);
    const ConfigView view = readConfig(ctx.global.variant, path);
    Report& r = ctx.report;
    r.line(
        "configuration  " +
        (path ? *path : "none (no tolvcomm.ini in " + dir + " nor in " + kSystemConfigDir + ")"));
    r.root().set("config_file", path ? Json::string(*path) : Json());

    std::map<std::string, DeviceRow> rows;
    for (const std::string& d : serialDevices()) rows[d];
    std::map<std::string, std::vector<std::string>> network;  // URL -> ports
    for (const auto& [name, route] : view.ports) {
        if (isNetworkDevice(route.device)) {
            network[route.device].push_back(name + " (" +
                                            std::to_string(baudOfCode(route.speedCode)) + " baud)");
            continue;
        }
        // A stable name (serial/by-id/...) and the device it leads to are
        // one row.
        const std::string device = canonicalPath(route.devicePath());
        DeviceRow& row = rows[device];
        row.portNames.push_back(name);
        row.ports.push_back(name + " (" + std::to_string(baudOfCode(route.speedCode)) + " baud" +
                            (device != route.devicePath() ? ", as " + route.devicePath() : "") +
                            ")");
    }
    const auto byId = byIdNames();
    Json list = Json::array();
    if (rows.empty()) r.line("no serial device on this machine, and tolvcomm.ini maps none");
    for (const auto& [device, row] : rows) {
        const bool present = exists(device);
        const DeviceHolders h = deviceHolders(device);
        const std::string state = stateOf(h, present);
        std::string line = device;
        line.resize(std::max<size_t>(line.size() + 1, 15), ' ');
        line += state;
        std::string ports;
        for (const auto& p : row.ports) ports += (ports.empty() ? "" : ", ") + p;
        if (!ports.empty()) line += "; ports " + ports;
        Json ids = Json::array();
        auto found = byId.find(device);
        if (found != byId.end()) {
            for (const auto& id : found->second) {
                line += "; by-id " + id;
                ids.push(Json::string(id));
            }
        }
        r.line(line);
        Json names = Json::array();
        for (const auto& p : row.portNames) names.push(Json::string(p));
        Json holders = holdersJson(h.holders);
        list.push(Json::object()
                      .set("device", Json::string(device))
                      .set("exists", Json::boolean(present))
                      .set("state", Json::string(state))
                      .set("ports", names)
                      .set("by_id", ids)
                      .set("holders", holders));
    }
    r.root().set("devices", list);
    // Readers on serial device servers: listed as mapped, not connected to
    // (doctor does that).
    Json nets = Json::array();
    for (const auto& [url, ports] : network) {
        std::string line = url;
        line.resize(std::max<size_t>(line.size() + 1, 15), ' ');
        line += "network port, " + networkKindText(url);
        std::string names;
        Json list = Json::array();
        for (const auto& p : ports) {
            names += (names.empty() ? "" : ", ") + p;
            list.push(Json::string(p));
        }
        r.line(line + "; ports " + names);
        nets.push(Json::object()
                      .set("url", Json::string(url))
                      .set("kind", Json::string(networkKindText(url)))
                      .set("ports", list));
    }
    r.root().set("network_ports", nets);
    return 0;
}

}  // namespace

Command portsCommand() {
    return {"ports",
            "ports",
            "Lists the serial devices of the machine (ttyS* with a UART behind them, ttyUSB*,\n"
            "ttyACM*) with their /dev/serial/by-id names, and every device a port name of\n"
            "tolvcomm.ini maps to (with its speed); says of each whether it is missing,\n"
            "free, or held by a program (a lock on it, or open in it) and which; then the\n"
            "network ports of tolvcomm.ini (readers on serial device servers, raw TCP or\n"
            "RFC 2217) with the port names mapped to each. Opens no device, connects to no\n"
            "server and loads no library.\n",
            {},
            {},
            false,
            runPorts,
            0,
            0};
}

}  // namespace tollrdr::tool

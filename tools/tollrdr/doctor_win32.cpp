// The "doctor" command of tollrdr.exe: the chain a Windows lane depends on,
// link by link, stopping at the first broken one (the shared steps are in
// doctor_steps.h):
//
//   config   the TOLVCOMM.INI beside the DLL (it reads no other)
//   port     the COM port's line settings: its "ModeReader<n>" entry, the
//            speed the DLL opens at and the speeds it tries in turn; or the
//            network port its "COMMS" entry maps it to (then the network's
//            checks instead of device and line, doctor_steps.h)
//   device   the COM port exists and is a serial port no other program has
//            open (Windows gives a COM port to one program at a time)
//   line     the reader answers the link's reset request at that speed, or
//            else at which other speed it does
//   library  the DLL loads
//   reader   the reader opens and gives its identity
//   card     the card in the field (an empty field is an answer too)
//
// The COM port is probed by the tool itself and closed again before the DLL
// opens it.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Common.h"
#include "doctor_steps.h"
#include "interrupt.h"
#include "net_port_check.h"
#include "tool_os.h"

namespace tollrdr::tool {
namespace {

// The COM ports the system knows ("COM1", "COM12"), in number order.
std::vector<std::string> comPorts() {
    std::vector<char> names(1 << 16);
    const DWORD n = ::QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    std::vector<std::string> out;
    for (DWORD at = 0; at < n && names[at] != '\0'; at += std::strlen(&names[at]) + 1) {
        const std::string name = &names[at];
        if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
            std::all_of(name.begin() + 3, name.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            out.push_back(name);
        }
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return LeadingNumber(a.c_str() + 3) < LeadingNumber(b.c_str() + 3);
    });
    return out;
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

class Doctor : DoctorSteps {
public:
    explicit Doctor(Context& ctx) : DoctorSteps(ctx) {}

    int run() {
        const std::string dir = configDirectory(ctx_.global);
        const ConfigView view = checkConfig(dir);
        const PortRoute route = checkPort(view);
        if (isNetworkDevice(route.device)) {
            checkNetwork(route);  // closed before the DLL connects
        } else {
            ProbeLine line(route.devicePath());
            checkDevice(route, line);
            checkLine(route, line);
        }  // closed before the DLL opens the port
        LoadedLibrary loaded;
        checkLibrary(loaded);
        Session s(loaded.library, ctx_.global.port, loaded.tap.get());
        s.doctorHint = false;
        checkReader(s);
        checkCard(s);
        finish("every link answers: " + route.devicePath() + ", the reader and the DLL");
        return 0;
    }

private:
    ConfigView checkConfig(const std::string& dir) {
        const auto path = findConfigFile(dir, kConfigFileName);
        if (!path) {
            const PortRoute fallback =
                readConfig(ctx_.global.variant, std::nullopt).route(ctx_.global.port);
            broken("config", std::string("no ") + kConfigFileName + " beside the DLL in " + dir +
                                 " (the DLL reads no other): it would open " +
                                 fallback.devicePath() + " at " +
                                 baudText(baudOfCode(fallback.speedCode)) + " and write no trace");
        }
        r_.root().set("config_file", Json::string(*path));
        ok("config", *path + ", beside the DLL (the DLL reads no other)");
        return readConfig(ctx_.global.variant, path);
    }

    PortRoute checkPort(const ConfigView& view) {
        const PortRoute route = view.route(ctx_.global.port);
        const int rate = baudOfCode(route.speedCode);
        r_.root().set("port", Json::string(route.name));
        r_.root().set("device", Json::string(route.devicePath()));
        r_.root().set("speed", Json::number(rate));
        Json alts = Json::array();
        for (int a : route.alternatives) alts.push(Json::number(a));
        r_.root().set("alternative_speeds", alts);
        if (route.settingsKey.empty() && !isNetworkDevice(route.device)) {
            broken("port", route.name + " is not a COM port name (COM1, COM12, ...)");
        }
        std::string text = route.name + " at " + baudText(rate) +
                           (route.alternatives.empty()
                                ? ""
                                : ", trying " + joinedRates(route.alternatives) + " in turn");
        if (!route.entry) {
            text += " (no " + route.settingsKey + " in section [COMMS]: the DLL's default)";
        } else {
            text += " (" + *route.entry + ")";
        }
        // What the DLL itself warns about the entry (a speed it overrides).
        for (const std::string& note : route.notes) text += "; " + note;
        ok("port", text);
        return route;
    }

    void checkDevice(const PortRoute& route, ProbeLine& line) {
        const std::string name = route.devicePath();
        if (!line.isOpen()) {
            const DWORD error = static_cast<DWORD>(line.error());
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                const auto here = comPorts();
                broken("device", name + " does not exist (" +
                                     (here.empty() ? std::string("no COM port on this machine")
                                                   : "COM ports here: " + listed(here)) +
                                     "; the Device Manager shows them)");
            }
            if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
                broken("device", name +
                                     " is open in another program: Windows gives a COM port "
                                     "to one program at a time (" +
                                     systemMessage(error) + ")");
            }
            broken("device", name + " cannot be opened: " + systemMessage(error));
        }
        if (!line.isTerminal()) broken("device", name + " is not a serial port");
        ok("device", name + " exists, is a serial port and no other program has it open");
    }
};

int runDoctor(Context& ctx) {
    interrupts::install();
    return Doctor(ctx).run();
}

}  // namespace

Command doctorCommand() {
    return {"doctor",
            "doctor [--port COMn]",
            "Walks the chain a lane depends on and stops at the first broken link, saying\n"
            "why: the TOLVCOMM.INI beside the DLL (it reads no other); the line settings of\n"
            "the COM port (--port, default COM1) from its ModeReader entry: the speed the\n"
            "DLL opens at and the speeds it tries in turn; whether the COM port exists, is\n"
            "a serial port and is free; whether the reader answers the link's reset\n"
            "request at that speed, and if not at which other speed it does; then loads\n"
            "the DLL, opens the reader for its identity and looks for a card in the field.\n"
            "The COM port is probed by the tool itself and closed again before the DLL\n"
            "opens it. Exit status 0 only when every link answers.\n",
            {},
            {},
            false,
            runDoctor,
            0,
            0};
}

}  // namespace tollrdr::tool

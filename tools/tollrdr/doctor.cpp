// The "doctor" command: walks the chain a lane depends on, link by link,
// and stops at the first one that is broken, saying why in words:
//
//   config   which tolvcomm.ini the library will read
//   port     what the port name maps to (device, speed, alternative speeds)
//   device   the device exists, may be opened, and is a terminal
//   free     no other program holds it (a lock, or a descriptor open on it)
//   line     the reader answers the link's reset request at the configured
//            speed, or else at which other speed of the speed table it does
//   library  the variant's library loads
//   keys     CPC variant: the key file the library would read passes its
//            rule (found, a private regular file, both keys well formed);
//            no key material is ever shown
//   reader   the reader opens and gives its identity
//   card     the card in the field (an empty field is an answer too)
//
// The device is probed by the tool itself (line_probe.h) and closed again
// before the library opens it.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "CpcKeys.h"
#include "commands.h"
#include "config_rules.h"
#include "devices.h"
#include "doctor_steps.h"
#include "interrupt.h"
#include "line_probe.h"
#include "net_port_check.h"
#include "platform/keyfile.h"
#include "session.h"
#include "text.h"

namespace tollrdr::tool {
namespace {

// Each check either returns normally or leaves by an exception, so the code after a check may take
// its success as given. checkConfig yields the ConfigView, checkPort turns it into the PortRoute,
// and that route decides whether a network port or a local device is probed. Results go to the
// report as they are found, through the DoctorSteps base, which is inherited privately so that
// run() is the only way in from outside.
class Doctor : DoctorSteps {
public:
    explicit Doctor(Context& ctx) : DoctorSteps(ctx) {}

    // Returns 0 or does not return: a broken link leaves as the Failure thrown by broken(), or as
    // the error that guarded() rethrows.
    int run() {
        const Variant variant = ctx_.global.variant;
        const std::string dir = configDirectory(ctx_.global);
        const ConfigView view = checkConfig(variant, dir);
        const PortRoute route = checkPort(view);
        if (isNetworkDevice(route.device)) {
            checkNetwork(route);  // closed before the library connects
        } else {
            // Constructing the ProbeLine already tries to open the device; checkDevice judges
            // afterwards how that went. The three checks share this one object, and the end of the
            // block destroys it. Declared outside the block, it would still be there when the
            // library opens the port.
            ProbeLine line(route.devicePath());
            checkDevice(route, line);
            checkFree(route, line);
            checkLine(route, line);
        }  // closed before the library opens the device
        // Declared before the Session and so destroyed after it: the Session works on the library
        // and the tap that this object owns.
        LoadedLibrary loaded;
        checkLibrary(loaded);
        if (variant == Variant::Cpc) checkKeys();
        Session s(loaded.library, ctx_.global.port, loaded.tap.get());
        s.doctorHint = false;
        checkReader(s);
        checkCard(s);
        finish("every link answers: " + ctx_.global.port + " -> " + route.devicePath() +
               ", the reader and the library");
        return 0;
    }

private:
    // Finds and reads the ini file. Finding none counts as broken even though the library would
    // carry on with defaults, and the message says what those defaults would open for the
    // requested port.
    ConfigView checkConfig(Variant variant, const std::string& dir) {
        const auto path = findConfigFile(dir, kConfigFileName);
        // A view built without any file, so its routes are the defaults; only the message for a
        // missing file uses it.
        const ConfigView none = readConfig(variant, std::nullopt);
        if (!path) {
            const std::string local = dir + "/" + kConfigFileName;
            // F_OK asks for existence only. A file that is there although findConfigFile returned
            // nothing is reported as unreadable rather than as missing.
            const bool unreadable = ::access(local.c_str(), F_OK) == 0;
            const PortRoute fallback = none.route(ctx_.global.port);
            broken("config",
                   (unreadable ? local + " cannot be read, and there is none in "
                               : "no tolvcomm.ini in the working directory " + dir + " nor in ") +
                       kSystemConfigDir + ": every port name maps to " + fallback.devicePath() +
                       " at " + baudText(baudOfCode(fallback.speedCode)));
        }
        const ConfigView view = readConfig(variant, path);
        r_.root().set("config_file", Json::string(*path));
        if (!view.parsed) broken("config", *path + " cannot be read");
        // rfind with position 0 is a prefix test: a path that begins with kSystemConfigDir gives 0
        // and is not local, any other path gives npos and is.
        const bool local = path->rfind(kSystemConfigDir, 0) != 0;
        std::string where = local ? ", in the working directory" : ", none in " + dir;
        // Joined without a slash, so kSystemConfigDir has to end in one.
        const std::string system = std::string(kSystemConfigDir) + kConfigFileName;
        // Names the system file when the local one hides it, for a maintainer who edits the system
        // file and sees no effect.
        if (local && ::access(system.c_str(), R_OK) == 0) {
            where += " (" + system + " is not read)";
        }
        ok("config", *path + where);
        return view;
    }

    // Looks up the requested port and records its route. A port without an entry of its own is
    // broken here, although the route still carries the default device and speed that the message
    // quotes. Past that test route.entry has a value, which the success text relies on when it
    // dereferences it.
    PortRoute checkPort(const ConfigView& view) {
        const PortRoute route = view.route(ctx_.global.port);
        r_.root().set("port", Json::string(route.name));
        if (!route.entry) {
            std::string names;
            for (const auto& [name, entry] : view.ports)
                names += (names.empty() ? "" : ", ") + name;
            broken("port", route.name + " is not in section [COMMS] of " + *view.path + " (" +
                               (names.empty() ? "it maps no port" : "it maps " + names) +
                               "); the library would open " + route.devicePath() + " at " +
                               baudText(baudOfCode(route.speedCode)));
        }
        // The route holds a speed code, not a rate; baudOfCode turns it into the number that is
        // shown and stored. The alternatives are rates already.
        const int rate = baudOfCode(route.speedCode);
        r_.root().set("device", Json::string(route.devicePath()));
        r_.root().set("speed", Json::number(rate));
        Json alts = Json::array();
        for (int a : route.alternatives) alts.push(Json::number(a));
        r_.root().set("alternative_speeds", alts);
        ok("port", route.name + " -> " + route.devicePath() + " at " + baudText(rate) +
                       (route.alternatives.empty()
                            ? ""
                            : ", trying " + joinedRates(route.alternatives) + " in turn") +
                       " (" + *route.entry + ")");
        return route;
    }

    // Goes from the general to the particular: the path exists, is a character device, was opened,
    // is a terminal. The open was tried before this method ran, but stat comes first so that a
    // missing path or a plain file gets its own message instead of an errno text.
    void checkDevice(const PortRoute& route, ProbeLine& line) {
        const std::string path = route.devicePath();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // Lists the ports that do exist, since a USB adapter may have come back under another
            // number, such as ttyUSB1 for ttyUSB0.
            const auto here = serialDevices();
            std::string list;
            for (const auto& d : here) list += (list.empty() ? "" : ", ") + d;
            broken("device", path + " does not exist (" +
                                 (here.empty() ? "no serial device on this machine"
                                               : "serial devices here: " + list) +
                                 "; tollrdr ports lists them)");
        }
        if (!S_ISCHR(st.st_mode)) broken("device", path + " is not a character device");
        if (!line.isOpen()) {
            // EBUSY means that the device exists but is taken, so the result is filed under "free"
            // although checkFree has not run yet.
            if (line.error() == EBUSY) {
                broken("free", path + " is opened exclusively by another program" +
                                   holdersNote(deviceHolders(path).holders));
            }
            std::string why = path + " cannot be opened: " + std::strerror(line.error());
            if (line.error() == EACCES) why += permissionHint(st);
            broken("device", why);
        }
        if (!line.isTerminal()) broken("device", path + " is not a terminal (a serial port)");
        ok("device", path + " exists and is a terminal");
    }

    // Empty when no holder could be found, so the sentence before it stands on its own.
    static std::string holdersNote(const std::vector<Holder>& holders) {
        return holders.empty() ? "" : ": " + holdersText(holders);
    }

    // Explains a refused open by the file's mode and group, taken from the stat that checkDevice
    // already made.
    static std::string permissionHint(const struct stat& st) {
        const group* g = ::getgrgid(st.st_gid);
        char mode[8];
        // The mask drops the file type bits and keeps the permission bits: st_mode 020660 prints
        // as "0660". Four digits and the terminator fit the buffer.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        // A group id without an entry in the group database gives a null pointer; the number then
        // stands in for the name.
        const std::string name = g ? g->gr_name : std::to_string(st.st_gid);
        return " (mode " + std::string(mode) + ", group " + name +
               "; a member of that group may open it: usermod -aG " + name + " USER)";
    }

    // Tests in order of how much is known: holders seen with a lock, then a lock attempt of the
    // tool's own, then programs that merely have the device open.
    void checkFree(const PortRoute& route, ProbeLine& line) {
        const std::string path = route.devicePath();
        const DeviceHolders h = deviceHolders(path);
        Json holders = holdersJson(h.holders);
        // Stored before the verdicts, so the holders are in the report's root whichever test below
        // fails.
        r_.root().set("holders", holders);
        const auto lockers = h.lockers();
        if (!lockers.empty()) {
            broken("free", path + " is held by another process: " + holdersText(lockers) +
                               " has it locked");
        }
        // Catches a lock whose holder the list above did not show.
        if (!line.lock()) broken("free", path + " is held by another process (locked)");
        // An open descriptor without a lock does not stop lock() from succeeding, so it needs this
        // separate test. The program on the other side of a pty is not among the users and does
        // not fail the check.
        const auto users = h.users();
        if (!users.empty()) {
            broken("free", path + " is open in another program: " + holdersText(users) +
                               "; two programs on one port take each other's frames");
        }
        std::string text = "no other program holds " + path;
        for (const Holder& x : h.holders) {
            if (x.ptyOwner) text += "; its pty is played by " + holderText(x);
        }
        // The result is still ok with processes left unexamined; the note limits what the line
        // claims.
        if (h.unreadable > 0) text += " (the processes of other users could not be looked at)";
        ok("free", text);
    }

    // The library's own rule (CpcReadKey), from the directory the library
    // reads from (loadVariant changed into it).
    void checkKeys() {
        // Reads both keys by the library's function and stops at the first that fails. The bytes
        // read are not used further; only the problem text goes into the message.
        for (const char* name : {kCpcStartUpKey, kCpcRootKey}) {
            TCpcKey key;
            std::string problem;
            if (!CpcReadKey(name, key.b, problem)) {
                broken("keys", problem + "; cpc-auth and the pass-card authentication fail");
            }
        }
        std::string path;
        // CpcReadKey gives back no path, so the search is repeated here for the report alone: the
        // first directory with a readable key file wins.
        for (const std::string& dir : os::keyFileDirectories()) {
            const std::string p = dir + kCpcKeyFile;
            if (::access(p.c_str(), R_OK) == 0) {
                path = os::absoluteFilePath(p);
                break;
            }
        }
        struct stat st {};
        std::string owner;
        // Owner and mode are extra detail: if stat fails the text just goes without them.
        if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            owner = " (uid " + std::to_string(st.st_uid) + ", mode " + mode + ")";
        }
        r_.root().set("key_file", Json::string(path));
        ok("keys", path + ": a private regular file" + owner + "; " + kCpcStartUpKey + " and " +
                       kCpcRootKey + " are 32 hex digits each");
    }
};

// The handlers are installed before Doctor touches a device. A broken link passes through here as
// an exception, not as a return code.
int runDoctor(Context& ctx) {
    interrupts::install();
    return Doctor(ctx).run();
}

}  // namespace

// The values are matched to Command's members by position. The help text describes the order of
// the checks in run(), so a change to one calls for a change to the other.
Command doctorCommand() {
    return {"doctor",
            "doctor [--port NAME]",
            "Walks the chain a lane depends on and stops at the first broken link, saying\n"
            "why: which tolvcomm.ini the library reads (the working directory, else\n"
            "/etc/tolv/), what the port name (--port, default COM1) maps to: device, speed\n"
            "and alternative speeds; whether the device exists, may be opened and is a\n"
            "terminal; whether another program holds it (a lock, or the device open) and\n"
            "which; whether the reader answers the link's reset request at the configured\n"
            "speed, and if not at which other speed of the speed table it does; then loads\n"
            "the library, checks the CPC key file cpckeys.ini by the library's own rule\n"
            "(--variant cpc: where it looked, a private regular file, both keys 32 hex\n"
            "digits; never showing a key), opens the reader for its identity and looks\n"
            "for a card in the field. The device is probed by the tool itself and closed again "
            "before the\n"
            "library opens it. Exit status 0 only when every link answers.\n",
            {},
            {},
            false,
            runDoctor,
            0,
            0};
}

}  // namespace tollrdr::tool

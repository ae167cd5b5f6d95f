// Serial devices and who holds them (see devices.h).
#include "devices.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tollrdr::tool {
namespace {

// A name counts only when one of these prefixes is followed by nothing but digits. The comparison
// is case-sensitive and no prefix begins another, so their order does not matter.
constexpr const char* kDeviceFamilies[] = {"ttyS", "ttyUSB", "ttyACM"};
constexpr const char* kByIdDir = "/dev/serial/by-id";
// The pseudo-terminal multiplexer (/dev/ptmx and /dev/pts/ptmx): a
// descriptor on it is the master side of one pty.
const dev_t kPtmx = makedev(5, 2);

// A directory that is missing or cannot be opened gives an empty list, so callers need no check of
// their own. The sort compares names as text: "ttyS10" comes before "ttyS2", and process 10 before
// process 9.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Only the ASCII digits count, and an empty string is no number, so std::atoi on an accepted
// string never meets a sign or a letter.
bool isNumber(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file that cannot be opened, such as one of a process that has just ended, gives an empty
// string rather than an error.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string processName(int pid) { return firstLine("/proc/" + std::to_string(pid) + "/comm"); }

// A ttyS device with a UART behind it: the kernel makes a few of them
// whether or not the hardware exists, and gives those the port type 0.
bool realUart(const std::string& name) {
    // A missing type file reads as empty and counts as no UART, just like type 0.
    const std::string type = firstLine("/sys/class/tty/" + name + "/type");
    return !type.empty() && type != "0";
}

bool familyDevice(const std::string& name) {
    for (const char* family : kDeviceFamilies) {
        const std::string f = family;
        // The strict size test demands at least one character after the prefix. "ttyUSB0" leaves
        // "0" and passes; "ttyUSB" and "ttyUSB0x" fail.
        if (name.size() > f.size() && name.compare(0, f.size(), f) == 0 &&
            isNumber(name.substr(f.size()))) {
            // Only ttyS names need the UART test, because their nodes can exist without hardware.
            return f != "ttyS" || realUart(name);
        }
    }
    return false;
}

// Finds the entry of a process or adds one, so that a lock and an open descriptor of the same
// process end up in one Holder. The reference points into the vector and is valid only until the
// next entry is added; callers set their flags through it at once.
Holder& holderOf(std::vector<Holder>& holders, int pid) {
    for (Holder& h : holders) {
        if (h.pid == pid) return h;
    }
    Holder h;
    h.pid = pid;
    h.name = processName(pid);
    holders.push_back(h);
    return holders.back();
}

// The processes with a lock on the file (dev, ino) in /proc/locks.
void addLockers(dev_t dev, ino_t ino, std::vector<Holder>& holders) {
    // Here dev and ino identify the device node as a file, that is, the file system it lies on and
    // its inode there. The device's own number (st_rdev) would not match, since /proc/locks lists
    // files.
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1e:7 0 EOF"; waiters have "->"
        // after the number.
        if (w.size() >= 2 && w[1] == "->") continue;
        // Guards the reads of w[4] (the pid) and w[5] (the file) below.
        if (w.size() < 6) continue;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        // Major and minor are hexadecimal but the inode is decimal: "00:1e:7" is major 0, minor
        // 30, inode 7.
        if (std::sscanf(w[5].c_str(), "%x:%x:%llu", &maj, &min, &inode) != 3) continue;
        if (maj != major(dev) || min != minor(dev) || inode != ino) continue;
        const int pid = std::atoi(w[4].c_str());
        // Locks that belong to an open file description are listed with pid -1. They name no
        // process, so they add no holder here.
        if (pid > 0 && pid != ::getpid()) holderOf(holders, pid).locked = true;
    }
}

// The index of the pseudo-terminal a /dev/ptmx descriptor is the master of.
int ptyIndexOf(const std::string& pidDir, const std::string& fd) {
    std::ifstream in(pidDir + "/fdinfo/" + fd);
    std::string line;
    while (std::getline(in, line)) {
        // "tty-index:" is 10 characters long; std::atoi skips the white space between it and the
        // number.
        if (line.rfind("tty-index:", 0) == 0) return std::atoi(line.c_str() + 10);
    }
    return -1;
}

// The number of a /dev/pts/N path, or -1.
int ptsNumber(const std::string& path) {
    const std::string prefix = "/dev/pts/";
    // The prefix is compared first because substr would throw on a path shorter than it.
    // "/dev/pts/3" gives 3, while "/dev/pts/ptmx" and "/dev/ttyS0" give -1.
    if (path.compare(0, prefix.size(), prefix) != 0 || !isNumber(path.substr(prefix.size())))
        return -1;
    return std::atoi(path.c_str() + prefix.size());
}

std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    // A path that cannot be resolved comes back unchanged, so the result is never empty for a path
    // that was not.
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// The processes with a descriptor on the device rdev (and, for a pty, with
// its master side).
void addUsers(dev_t rdev, int ptyIndex, std::vector<Holder>& holders, int& unreadable) {
    for (const std::string& p : entries("/proc")) {
        if (!isNumber(p)) continue;
        const int pid = std::atoi(p.c_str());
        if (pid == ::getpid()) continue;
        const std::string pidDir = "/proc/" + p;
        DIR* d = ::opendir((pidDir + "/fd").c_str());
        if (d == nullptr) {
            // Only a refusal is counted. A process that ended after /proc was listed also fails to
            // open here, but it holds nothing any more.
            if (errno == EACCES) ++unreadable;
            continue;
        }
        // Both flags are gathered over all descriptors of the process before a holder is added, so
        // a process that does not touch the device never enters the list.
        bool uses = false, owns = false;
        while (dirent* e = ::readdir(d)) {
            const std::string fd = e->d_name;
            if (!isNumber(fd)) continue;
            struct stat st {};
            // stat follows the /proc link to the opened file itself, so a device opened through a
            // by-id link is still recognised, and nothing is opened. A descriptor closed in the
            // meantime fails here and is skipped.
            if (::stat((pidDir + "/fd/" + fd).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
            if (st.st_rdev == rdev) uses = true;
            // Masters of different ptys share the device number of the multiplexer, so only the
            // index tells whether this one belongs to our pty. With ptyIndex -1 the fdinfo files
            // are not read at all.
            if (ptyIndex >= 0 && st.st_rdev == kPtmx && ptyIndexOf(pidDir, fd) == ptyIndex) {
                owns = true;
            }
        }
        ::closedir(d);
        if (uses || owns) {
            Holder& h = holderOf(holders, pid);
            // The entry may already be there from addLockers; only these two flags change and its
            // locked flag stays.
            h.open = h.open || uses;
            h.ptyOwner = h.ptyOwner || owns;
        }
    }
}

}  // namespace

std::vector<Holder> DeviceHolders::lockers() const {
    std::vector<Holder> out;
    for (const Holder& h : holders) {
        if (h.locked) out.push_back(h);
    }
    return out;
}

std::vector<Holder> DeviceHolders::users() const {
    std::vector<Holder> out;
    for (const Holder& h : holders) {
        // A pty's owner is left out even if it has the terminal side open as well, since a
        // simulator may keep both.
        if (h.open && !h.ptyOwner) out.push_back(h);
    }
    return out;
}

DeviceHolders deviceHolders(const std::string& path) {
    DeviceHolders result;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return result;
    // The two searches use different keys: locks go by the node's file system and inode,
    // descriptors by the device number. For anything but a character device only the locks are
    // looked up.
    addLockers(st.st_dev, st.st_ino, result.holders);
    if (S_ISCHR(st.st_mode)) {
        addUsers(st.st_rdev, ptsNumber(realPath(path)), result.holders, result.unreadable);
    }
    // Needed because the entries arrive in the order of the lock table and then of /proc names
    // sorted as text.
    std::sort(result.holders.begin(), result.holders.end(),
              [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    return result;
}

std::vector<std::string> serialDevices() {
    std::vector<std::string> out;
    for (const std::string& name : entries("/dev")) {
        if (familyDevice(name)) out.push_back("/dev/" + name);
    }
    return out;
}

std::map<std::string, std::vector<std::string>> byIdNames() {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& name : entries(kByIdDir)) {
        // The links are resolved so that the keys compare equal to the names of serialDevices().
        // Several links to one device share a key, in sorted order; a link that leads nowhere is
        // filed under its own path.
        out[realPath(std::string(kByIdDir) + "/" + name)].push_back(name);
    }
    return out;
}

std::string canonicalPath(const std::string& path) { return realPath(path); }

std::string holderText(const Holder& h) {
    // A process that ended before its name was read has an empty one and shows as "pid 1234"
    // alone.
    return "pid " + std::to_string(h.pid) + (h.name.empty() ? "" : " (" + h.name + ")");
}

std::string holdersText(const std::vector<Holder>& holders) {
    std::string out;
    for (const Holder& h : holders) out += (out.empty() ? "" : ", ") + holderText(h);
    return out;
}

Json holdersJson(const std::vector<Holder>& holders) {
    Json out = Json::array();
    for (const Holder& x : holders) {
        out.push(Json::object()
                     .set("pid", Json::number(x.pid))
                     .set("name", Json::string(x.name))
                     .set("locked", Json::boolean(x.locked))
                     .set("open", Json::boolean(x.open))
                     .set("pty_owner", Json::boolean(x.ptyOwner)));
    }
    return out;
}

}  // namespace tollrdr::tool

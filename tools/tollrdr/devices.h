// What the system says about serial devices, without opening them: which
// exist (the serial ports of the machine: ttyS* with a real UART behind
// them, ttyUSB*, ttyACM*), their stable /dev/serial/by-id names, and which
// processes hold one: a lock on it (/proc/locks: the advisory lock the
// library and other well-behaved programs take) or simply a descriptor
// open on it (/proc/PID/fd; only the processes this user may look into).
//
// Threads: pure functions of the file system, any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "report.h"

namespace tollrdr::tool {

struct Holder {
    int pid = 0;
    std::string name;     // the process's command name (/proc/PID/comm)
    bool locked = false;  // holds a lock on the device
    bool open = false;    // has a descriptor open on it
    // For a pseudo-terminal: holds its other side, so it is the program
    // that plays the device (a simulator), not a second user of it.
    bool ptyOwner = false;
};

struct DeviceHolders {
    std::vector<Holder> holders;  // other processes than this one, by pid
    // Processes whose descriptors could not be looked at (other users').
    int unreadable = 0;

    // Holders that lock the device, and holders that use it (open, not its
    // pty's other side).
    std::vector<Holder> lockers() const;
    std::vector<Holder> users() const;
};

// Whom the device at `path` is held by (an empty list when it does not
// exist).
DeviceHolders deviceHolders(const std::string& path);

// The serial devices of the machine, sorted ("/dev/ttyS0", "/dev/ttyUSB0").
std::vector<std::string> serialDevices();

// /dev/serial/by-id names by the device they lead to ("/dev/ttyUSB0" ->
// {"usb-FTDI_..."}).
std::map<std::string, std::vector<std::string>> byIdNames();

// The device a path leads to, symbolic links followed (the path itself when
// it leads nowhere).
std::string canonicalPath(const std::string& path);

// "pid 1234 (lane-app)", and a list of them joined by ", ".
std::string holderText(const Holder& h);
std::string holdersText(const std::vector<Holder>& holders);
// The holders as the JSON array doctor and ports print.
Json holdersJson(const std::vector<Holder>& holders);

}  // namespace tollrdr::tool

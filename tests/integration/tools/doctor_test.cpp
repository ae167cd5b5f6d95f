// "tollrdr doctor" against the simulator: every link of the chain a lane
// depends on, broken one at a time, is the one it stops at, in words, with
// exit status 1 and the checks after it not run; a sound lane passes every
// check with exit status 0.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "private_dir.h"
#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

// The order is the order the doctor runs its checks in, and two tests depend on it. The
// broken-link test walks the list to decide which checks must have passed and which must not
// appear, and the sound-lane test compares it by index with the JSON "checks" array.
const std::vector<std::string> kChecks = {"config", "port",    "device", "free",
                                          "line",   "library", "reader", "card"};

// The result column of the doctor's line for a check ("" when not run).
std::string checkLine(const std::string& out, const std::string& check) {
    for (const std::string& l : lines(out)) {
        // rfind with position 0 is a prefix test. The space after the name makes the whole first
        // word match, so "port" would not pick up a line starting with "ports".
        if (l.rfind(check + " ", 0) == 0) return l;
    }
    return "";
}

// Holds the device the way a lane program does: a descriptor with the
// advisory lock on it.
class DeviceLock {
public:
    explicit DeviceLock(const std::string& path) {
        // O_CLOEXEC keeps the descriptor, and the lock that goes with it, out of the programs the
        // test starts, so this process stays the one holder. O_NONBLOCK keeps open from waiting
        // for a carrier, and O_NOCTTY keeps the device from becoming the controlling terminal.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // LOCK_NB makes a lock already taken fail at once instead of hanging the test. The
        // descriptor is then given up, so held() is true only when the device is both open and
        // locked.
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~DeviceLock() {
        // Closing the descriptor also releases the lock, so the device stays held exactly as long
        // as this object lives.
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct BrokenLink {
    std::string name;
    // Null when the lane is left as built: the unmapped port is broken through extraArgs, the held
    // device by a lock taken in the test body.
    std::function<void(ToolLane&)> breakIt;
    // Placed before the "doctor" command, so these are global options such as --port com9.
    std::vector<std::string> extraArgs;
    std::string check;  // where the doctor stops
    // The line's text after "FAILED  " (its beginning), with {dir}, {dev}
    // and {pid} filled in.
    std::string expected;
};

// Fills in {name} as well, the device name without its directory as the configuration file spells
// it. With a device /dev/pts/5 and process 4242, "{dev} is held by another process: pid {pid}"
// becomes "/dev/pts/5 is held by another process: pid 4242".
std::string filled(std::string text, const ToolLane& lane) {
    auto replace = [&](const std::string& key, const std::string& value) {
        // Each search starts again from the beginning of the text, so the loop ends only because
        // no value contains its own key.
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    };
    replace("{dir}", lane.dir());
    replace("{dev}", const_cast<ToolLane&>(lane).sim().devicePath());
    // The lock holder is this test process, not the tool it starts, hence our own pid.
    replace("{pid}", std::to_string(::getpid()));
    replace("{name}", const_cast<ToolLane&>(lane).sim().deviceName());
    return text;
}

class DoctorBrokenLink : public ::testing::TestWithParam<BrokenLink> {};

TEST_P(DoctorBrokenLink, StopsThereAndSaysWhy) {
    const BrokenLink& c = GetParam();
    if (c.check == "config") {
        // Not the machine's /etc/tolv/ either: hidden for this test.
        const std::string hidden = tollrdr::testsupport::hideDirectory("/etc/tolv");
        if (!hidden.empty()) GTEST_SKIP() << "/etc/tolv exists and cannot be hidden: " << hidden;
    }
    ToolLane lane("m1");
    std::unique_ptr<DeviceLock> lock;
    if (c.name == "DeviceHeldByAnotherProcess") {
        lock = std::make_unique<DeviceLock>(lane.sim().devicePath());
        ASSERT_TRUE(lock->held());
    }
    if (c.breakIt) c.breakIt(lane);
    std::vector<std::string> args = c.extraArgs;
    args.push_back("doctor");
    const ProgramRun run = lane.tool("m1", args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string line = checkLine(run.out, c.check);
    const std::string expected = filled(c.expected, lane);
    EXPECT_EQ(line.rfind(c.check + std::string(9 - c.check.size(), ' ') + "FAILED  " + expected, 0),
              0u)
        << run.out;
    // Every check before it passed, none after it ran.
    bool after = false;
    for (const std::string& check : kChecks) {
        const std::string l = checkLine(run.out, check);
        if (check == c.check) {
            after = true;
        } else if (after) {
            EXPECT_EQ(l, "") << check << " ran after the broken link:\n" << run.out;
        } else {
            EXPECT_NE(l.find(" ok "), std::string::npos) << check << ":\n" << run.out;
        }
    }
    EXPECT_NE(run.out.find("== broken at " + c.check), std::string::npos) << run.out;
    EXPECT_EQ(run.err.rfind("tollrdr: " + c.check + ": " + expected, 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
}

std::vector<BrokenLink> brokenLinks() {
    return {
        {"NoConfigurationFile",
         [](ToolLane& lane) { ::unlink((lane.dir() + "/tolvcomm.ini").c_str()); },
         {},
         "config",
         "no tolvcomm.ini in the working directory {dir} nor in /etc/tolv/: every port name maps "
         "to /dev/ttyS0 at 38400 baud"},
        {"PortNameNotMapped",
         nullptr,
         {"--port", "com9"},
         "port",
         "COM9 is not in section [COMMS] of {dir}/tolvcomm.ini (it maps COM1); the library would "
         "open /dev/ttyS0 at 38400 baud"},
        {"MissingDevice",
         [](ToolLane& lane) { lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=ttyUSB97:9600\n"); },
         {},
         "device",
         "/dev/ttyUSB97 does not exist ("},
        {"DeviceHeldByAnotherProcess",
         nullptr,
         {},
         "free",
         "{dev} is held by another process: pid {pid} (tools_tests) has it locked"},
        {"ReaderAtAnotherSpeed",
         [](ToolLane& lane) { lane.sim().setReaderBaud(9600); },
         {},
         "line",
         "reader answers at 9600, tolvcomm.ini says 115200 (COM1={name}:115200)"},
        // The last speed the probe tries, after five others.
        {"ReaderAtTheFastestSpeedOfTheTable",
         [](ToolLane& lane) { lane.sim().setReaderBaud(230400); },
         {},
         "line",
         "reader answers at 230400, tolvcomm.ini says 115200 (COM1={name}:115200)"},
        {"DeviceIsNotATerminal",
         [](ToolLane& lane) { lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=null:115200\n"); },
         {},
         "device",
         "/dev/null is not a terminal (a serial port)"},
    };
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Doctor, DoctorBrokenLink, ::testing::ValuesIn(brokenLinks()),
                         [](const auto& info) { return info.param.name; });

// The rest of the line names the machine's own serial devices.
TEST(Doctor, MissingDeviceNamesTheSerialDevicesThere) {
    ToolLane lane("m1");
    // Replaces the mapping the lane was built with; the simulator keeps running but no port name
    // leads to it any more.
    lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=ttyUSB97:9600\n");
    const ProgramRun run = lane.tool("m1", {"doctor"});
    EXPECT_EQ(run.status, 1);
    // The port check passes although the device is missing: it resolves the name and speed, and
    // existence is left to the next check.
    EXPECT_EQ(checkLine(run.out, "port"),
              "port     ok      COM1 -> /dev/ttyUSB97 at 9600 baud (COM1=ttyUSB97:9600)");
    const std::string line = checkLine(run.out, "device");
    EXPECT_EQ(line.rfind("device   FAILED  /dev/ttyUSB97 does not exist (", 0), 0u) << line;
    EXPECT_NE(line.find("; tollrdr ports lists them)"), std::string::npos) << line;
}

TEST(Doctor, SilentReaderIsLookedForAtEverySpeed) {
    ToolLane lane("m1");
    lane.sim().setSilent(true);
    const ProgramRun run = lane.tool("m1", {"--json", "doctor"});
    EXPECT_EQ(run.status, 1) << run.err;
    // The JSON report is expected on standard output even when the run fails with status 1.
    const JsonValue j = parseJson(run.out);
    EXPECT_FALSE(j["ok"].boolean);
    EXPECT_EQ(j["step"].string, "line");
    EXPECT_EQ(j["code"].number, -1);
    EXPECT_EQ(j["error"].string,
              "line: the reader does not answer the link's reset request at 115200 baud nor at any "
              "other speed of the speed table (1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, "
              "115200, 230400): is it powered, and cabled to " +
                  lane.sim().devicePath() + "?");
    // The probe asked at every speed and sent nothing but reset requests.
    const auto bytes = lane.sim().bytesReceived();
    const std::vector<uint8_t> request = {0x02, 0x01, 0xC0, 0xC0, 0x03};
    // Without this, an empty recording would get through the remainder check and the loop below
    // without comparing anything.
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(bytes.size() % request.size(), 0u);
    // Compares in strides of five bytes. The remainder check above guarantees that the last stride
    // is complete, so std::equal does not read past the end.
    for (size_t i = 0; i < bytes.size(); i += request.size()) {
        EXPECT_TRUE(std::equal(request.begin(), request.end(), bytes.begin() + i)) << i;
    }
    // Ten speeds at five bytes each make 50 bytes the minimum; repeated requests at one speed are
    // allowed.
    EXPECT_GE(bytes.size() / request.size(), 10u);  // at least one per speed
}

// A CPC port with a list of speeds: a reader at one of them is found by
// the library too.
// The reader listens at the list's second speed: the library steps to it
// after five unanswered reset requests (about 1 s), well inside the 4 s it
// gives a link to come up even on a loaded machine under qemu (the third
// speed, at about 2 s, is not).
TEST(Doctor, ReaderAtAListedSpeedPasses) {
    ToolLane lane("cpc");
    lane.sim().setReaderBaud(57600);
    lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=" + lane.sim().deviceName() +
                                       ":AUTO,N,8,1\n[BAUDS]\nAUTO=115200,57600,9600\n");
    const ProgramRun run = lane.tool("cpc", {"doctor"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(checkLine(run.out, "port"), "port     ok      COM1 -> " + lane.sim().devicePath() +
                                              " at 115200 baud, trying 115200, 57600, 9600 in "
                                              "turn (COM1=" +
                                              lane.sim().deviceName() + ":AUTO,N,8,1)");
    EXPECT_EQ(checkLine(run.out, "line"),
              "line     ok      the reader answers the link's reset request at 57600 baud, one of "
              "the speeds the library tries in turn");
    EXPECT_NE(checkLine(run.out, "reader").find(" ok "), std::string::npos) << run.out;
}

TEST(Doctor, SoundLanePassesEveryCheck) {
    for (const char* variant : {"m1", "cpc"}) {
        ToolLane lane(variant);
        const ProgramRun run = lane.tool(variant, {"--json", "doctor"});
        ASSERT_EQ(run.status, 0) << variant << run.out << run.err;
        const JsonValue j = parseJson(run.out);
        EXPECT_TRUE(j["ok"].boolean);
        // The CPC variant's key file is checked after the library loads.
        std::vector<std::string> checks = kChecks;
        if (std::string(variant) == "cpc") checks.insert(checks.begin() + 6, "keys");
        ASSERT_EQ(j["checks"].items.size(), checks.size()) << run.out;
        for (size_t i = 0; i < checks.size(); ++i) {
            EXPECT_EQ(j["checks"].items[i]["check"].string, checks[i]);
            EXPECT_TRUE(j["checks"].items[i]["ok"].boolean)
                << j["checks"].items[i]["result"].string;
        }
        EXPECT_EQ(j["device"].string, lane.sim().devicePath());
        EXPECT_EQ(j["speed"].number, 115200);
        EXPECT_EQ(j["reader_speed"].number, 115200);
        EXPECT_EQ(j["reader"].string, "KMT_SIMR_V1.0.0");
        EXPECT_EQ(j["card_type"].number, std::string(variant) == "m1" ? 1 : 2);
        // The simulator is the pty's other side, not a second user.
        ASSERT_EQ(j["holders"].items.size(), 1u);
        EXPECT_EQ(j["holders"].items[0]["pid"].number, ::getpid());
        EXPECT_TRUE(j["holders"].items[0]["pty_owner"].boolean);
        // The reader is closed again, the port free for the lane.
        EXPECT_FALSE(lane.sim().model().isOpen());
    }
}

TEST(Doctor, ReadableLinesForPeople) {
    // A lane without a card, driven with the m1 variant: an empty field is a passing result of the
    // card check, not a broken link.
    ToolLane lane("none");
    const ProgramRun run = lane.tool("m1", {"doctor"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string dev = lane.sim().devicePath();
    // (A machine with /etc/tolv/tolvcomm.ini gets a note that it is not read.)
    EXPECT_EQ(
        checkLine(run.out, "config")
            .rfind("config   ok      " + lane.dir() + "/tolvcomm.ini, in the working directory", 0),
        0u);
    EXPECT_EQ(checkLine(run.out, "port"), "port     ok      COM1 -> " + dev +
                                              " at 115200 baud (COM1=" + lane.sim().deviceName() +
                                              ":115200)");
    EXPECT_EQ(checkLine(run.out, "device"),
              "device   ok      " + dev + " exists and is a terminal");
    EXPECT_EQ(checkLine(run.out, "free"), "free     ok      no other program holds " + dev +
                                              "; its pty is played by pid " +
                                              std::to_string(::getpid()) + " (tools_tests)");
    // The text in parentheses is left out of the comparison.
    EXPECT_EQ(checkLine(run.out, "line")
                  .rfind("line     ok      the reader answers the link's "
                         "reset request at 115200 baud (",
                         0),
              0u)
        << run.out;
    EXPECT_EQ(checkLine(run.out, "card"), "card     ok      no card in the field");
    EXPECT_EQ(lines(run.out).back(),
              "== every link answers: COM1 -> " + dev + ", the reader and the library");
}

TEST(Doctor, ReaderThatRefusesToOpenGivesItsCode) {
    ToolLane lane("m1");
    lane.sim().overrideReturnCode(0x01, 0x09, 100);  // every open-reader request refused
    const ProgramRun run = lane.tool("m1", {"--json", "doctor"});
    EXPECT_EQ(run.status, 1);
    const JsonValue j = parseJson(run.out);
    // Here the step is the library call that failed, while the checks array files the same failure
    // under "reader". That entry being the last one shows that the card check did not run.
    EXPECT_EQ(j["step"].string, "JT_OpenReader");
    EXPECT_EQ(j["code"].number, -2000);
    EXPECT_EQ(j["checks"].items.back()["check"].string, "reader");
    EXPECT_FALSE(j["checks"].items.back()["ok"].boolean);
}

// The key file the library would read, by its own rule: a missing file
// names every place looked at, a refused one why; the reader is not opened
// then. No key material appears, whatever the file holds.
struct KeysCase {
    std::string name;
    std::function<void(ToolLane&)> make;
    std::string result;  // "{dir}": the lane's directory
};

class DoctorKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(DoctorKeys, StopsAtABadKeyFile) {
    const KeysCase& c = GetParam();
    if (::access("/etc/tolv/cpckeys.ini", F_OK) == 0) GTEST_SKIP() << "/etc/tolv/cpckeys.ini";
    ToolLane lane("cpc");
    c.make(lane);
    const ProgramRun run = lane.tool("cpc", {"doctor"});
    EXPECT_EQ(run.status, 1);
    std::string expected = "keys     FAILED  " + c.result;
    for (size_t at; (at = expected.find("{dir}")) != std::string::npos;)
        expected.replace(at, 5, lane.dir());
    EXPECT_EQ(checkLine(run.out, "keys"), expected) << run.out;
    EXPECT_EQ(checkLine(run.out, "reader"), "");
    EXPECT_EQ(run.out.find("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(run.err.find("0123456789ABCDEF"), std::string::npos);
    EXPECT_FALSE(lane.sim().model().isOpen());
}

const std::string kKeyText = "[KEYS]\nSTARTUPKEY=0123456789ABCDEF0123456789ABCDEF\n";

INSTANTIATE_TEST_SUITE_P(
    Tool, DoctorKeys,
    ::testing::Values(
        KeysCase{"Missing", [](ToolLane& l) { ::unlink((l.dir() + "/cpckeys.ini").c_str()); },
                 "key file cpckeys.ini not found (looked for {dir}/cpckeys.ini, "
                 "/etc/tolv/cpckeys.ini): no STARTUPKEY; cpc-auth and the pass-card "
                 "authentication fail"},
        KeysCase{"OthersMayRead",
                 [](ToolLane& l) {
                     l.writeFile("cpckeys.ini",
                                 kKeyText + "ROOTKEY=" + std::string(32, 'A') + "\n");
                     ::chmod((l.dir() + "/cpckeys.ini").c_str(), 0644);
                 },
                 "key file ./cpckeys.ini refused: group or others may read or write it "
                 "(permissions must be 0600 or stricter); cpc-auth and the pass-card "
                 "authentication fail"},
        KeysCase{"RootKeyTooShort",
                 [](ToolLane& l) {
                     l.writeFile("cpckeys.ini", kKeyText + "ROOTKEY=0123456789ABCDEF\n", true);
                 },
                 "key file ./cpckeys.ini refused: ROOTKEY is not 32 hexadecimal characters; "
                 "cpc-auth and the pass-card authentication fail"}),
    [](const auto& info) { return info.param.name; });

TEST(Doctor, APrivateKeyFilePassesWithoutShowingAKey) {
    ToolLane lane("cpc");
    const ProgramRun run = lane.tool("cpc", {"doctor"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(
        checkLine(run.out, "keys")
            .rfind("keys     ok      " + lane.dir() + "/cpckeys.ini: a private regular file (uid " +
                       std::to_string(::getuid()) +
                       ", mode 0600); STARTUPKEY and ROOTKEY are 32 "
                       "hex digits each",
                   0),
        0u)
        << run.out;
}

}  // namespace
}  // namespace tollrdr::tooltest

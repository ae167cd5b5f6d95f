// Opening a reader's serial port, as the lane sees it through JT_OpenReader:
// a port belongs to one reader (a second handle, under any name, or another
// program that holds the device, gets -1001 at once and leaves the first
// session alone); a device that cannot be opened fails at once with -2000
// and one trace line naming the device and the system's reason; and
// neither the port nor the trace file is inherited by programs the lane
// software starts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "lane_harness.h"

namespace tollrdr::itest {
namespace {

using Clock = std::chrono::steady_clock;

// Far below the 4 s a silent reader takes: the answer came at once.
constexpr auto kAtOnce = std::chrono::milliseconds(1000);

constexpr char kOccupied[] = " is occupied (held by another program or reader handle)";

class PortOpen : public VariantLaneTest {
protected:
    // A lane whose "tolvcomm.ini" maps COM1 to the simulator's pty, COM2 to
    // the same device under its own name and COM3 to it through a symlink
    // in the lane's directory; `extra` goes into [COMMS] as written.
    Lane& startWithNames(const std::string& extra = std::string()) {
        LaneConfig config;
        config.loadNow = false;
        Lane& lane = start(config);
        alias_ = lane.dir() + "ttyALIAS";
        EXPECT_EQ(::symlink(lane.sim().devicePath().c_str(), alias_.c_str()), 0);
        const std::string dev = lane.sim().deviceName();
        lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=" + dev + ":115200\nCOM2=" + dev +
                                           ":115200\nCOM3=.." + alias_ + ":115200\n" + extra +
                                           "[LOGGING]\nLogToFileOn=YES\n"
                                           "LogFileName=trace.log\nLogLevel=1\n");
        lane.load();
        return lane;
    }

    // JT_OpenReader, and whether it answered at once.
    int timedOpen(Lane& lane, const std::string& port, bool& atOnce) {
        const auto start = Clock::now();
        const int rc = lane.open(port);
        atOnce = Clock::now() - start < kAtOnce;
        return rc;
    }

    // The first session still works, and nothing of the refused open
    // reached its reader.
    void expectFirstSessionUntouched(Lane& lane, int h) {
        EXPECT_TRUE(lane.records().empty()) << "the refused open reached the reader";
        char id[40] = {};
        char api[20] = {};
        EXPECT_EQ(lane->JT_ReaderVersion(h, id, sizeof id, api, sizeof api), 0);
        EXPECT_STREQ(id, "KMT_SIMR_V1.0.0");
    }

    std::string alias_;
};

TEST_P(PortOpen, ASecondHandleOnTheSameDeviceIsOccupiedUnderAnyName) {
    Lane& lane = startWithNames();
    const int h = lane.openReader("COM1");
    // The same device path is refused by the process's own check before
    // the device is touched; another path to it meets the device's lock.
    const std::string occupied = "Serial port " + lane.sim().devicePath() + kOccupied +
                                 ": another reader handle of this process holds it";
    const std::string aliasOccupied =
        "Serial port /dev/.." + alias_ + kOccupied + ": Resource temporarily unavailable";
    struct Case {
        const char* port;
        std::string traceLine;
    };
    const Case cases[] = {
        {"COM1", occupied},       // the same name again
        {"COM2", occupied},       // another name for the same device
        {"COM3", aliasOccupied},  // through a symlink
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        bool atOnce = false;
        EXPECT_EQ(timedOpen(lane, c.port, atOnce), -1001);
        EXPECT_TRUE(atOnce);
        EXPECT_TRUE(lane.waitForTrace(c.traceLine)) << c.traceLine;
        expectFirstSessionUntouched(lane, h);
        lane.clearRecords();
    }
    // Closed, the device is free for the next handle.
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
    const int again = lane.open("COM2");
    EXPECT_GT(again, 0);
    if (again > 0) {
        EXPECT_EQ(lane->JT_CloseReader(again), 0);
    }
}

// Whether the device refuses opens by anyone but root (TIOCEXCL), read back
// with TIOCGEXCL from a descriptor of the test's own: 1 or 0, or -1 with
// `why` when it cannot be told. Where the test is not root the kernel
// refuses the open itself (EBUSY), which says the same.
int exclusiveFlag(const std::string& device, std::string& why) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY) return 1;
        why = std::string("open: ") + std::strerror(errno);
        return -1;
    }
    int flag = 0;
    const int rc = ::ioctl(fd, TIOCGEXCL, &flag);
    why = rc == 0 ? std::string() : std::string("TIOCGEXCL: ") + std::strerror(errno);
    ::close(fd);
    return rc == 0 ? (flag != 0 ? 1 : 0) : -1;
}

// The kernel's exclusive mode itself, not only the advisory lock (the suite
// runs as root, whom TIOCEXCL lets through, so the lock is all a second
// open ever meets): set while the reader is open, gone once it is closed.
TEST_P(PortOpen, TheDeviceIsInExclusiveModeWhileTheReaderIsOpen) {
    Lane& lane = startWithNames();
    const std::string device = lane.sim().devicePath();
    std::string why;
    const int before = exclusiveFlag(device, why);
    if (before < 0) GTEST_SKIP() << "the exclusive mode cannot be read here: " << why;
    EXPECT_EQ(before, 0);
    const int h = lane.openReader("COM1");
    EXPECT_EQ(exclusiveFlag(device, why), 1) << why;
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
    EXPECT_EQ(exclusiveFlag(device, why), 0) << why;
    // And a reader opened again gets it again.
    const int again = lane.openReader("COM1");
    EXPECT_EQ(exclusiveFlag(device, why), 1) << why;
    EXPECT_EQ(lane->JT_CloseReader(again), 0);
}

// Another program that locks the device (as serial programs that honour
// advisory locks do) keeps it.
TEST_P(PortOpen, ADeviceAnotherProgramHoldsIsOccupied) {
    Lane& lane = startWithNames();
    const int other = ::open(lane.sim().devicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    bool atOnce = false;
    EXPECT_EQ(timedOpen(lane, "COM1", atOnce), -1001);
    EXPECT_TRUE(atOnce);
    EXPECT_TRUE(lane.records().empty());
    ::close(other);
    const int h = lane.open("COM1");
    EXPECT_GT(h, 0) << "free once the other program let go";
    if (h > 0) {
        EXPECT_EQ(lane->JT_CloseReader(h), 0);
    }
}

// A device that cannot be opened is told from a reader that does not
// answer: at once, by the trace.
TEST_P(PortOpen, ADeviceThatCannotBeOpenedFailsAtOnceAndTheTraceSaysWhy) {
    LaneConfig config;
    config.loadNow = false;
    Lane& lane = start(config);
    lane.writeFile("plain-file", "not a terminal\n");
    ::mkdir((lane.dir() + "a-directory").c_str(), 0700);
    const std::string inDir = ".." + lane.dir();
    lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=ttyNOSUCHDEVICE:115200\nCOM2=" + inDir +
                                       "plain-file:115200\nCOM3=" + inDir +
                                       "a-directory:115200\n[LOGGING]\nLogToFileOn=YES\n"
                                       "LogFileName=trace.log\nLogLevel=1\n");
    lane.load();
    struct Case {
        const char* port;
        std::string traceLine;
    };
    const Case cases[] = {
        {"COM1", "Serial port /dev/ttyNOSUCHDEVICE cannot be opened: No such file or directory"},
        {"COM2", "Serial port /dev/" + inDir +
                     "plain-file cannot be opened: Inappropriate ioctl for device"},
        {"COM3", "Serial port /dev/" + inDir + "a-directory cannot be opened: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        bool atOnce = false;
        EXPECT_EQ(timedOpen(lane, c.port, atOnce), -2000);
        EXPECT_TRUE(atOnce);
        EXPECT_TRUE(lane.waitForTrace(c.traceLine)) << c.traceLine;
    }
}

// system() from the lane software: the child gets neither the reader's
// port nor its trace file.
TEST_P(PortOpen, ThePortAndTheTraceFileAreNotInheritedByChildPrograms) {
    Lane& lane = startWithNames();
    const int h = lane.openReader("COM1");
    ASSERT_TRUE(lane.waitForTrace("Handle 1 : JT_OpenReader COM1"));
    FILE* child = ::popen("ls -l /proc/$$/fd/ 2>&1", "r");
    ASSERT_NE(child, nullptr);
    std::string listing;
    char chunk[512];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, child)) > 0) listing.append(chunk, n);
    ASSERT_EQ(::pclose(child), 0) << listing;
    EXPECT_NE(listing.find("pipe:"), std::string::npos) << "no listing: " << listing;
    EXPECT_EQ(listing.find(lane.sim().devicePath()), std::string::npos) << listing;
    EXPECT_EQ(listing.find(lane.dir() + "trace.log"), std::string::npos) << listing;
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Lane, PortOpen, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

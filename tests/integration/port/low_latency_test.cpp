// Low-latency mode of the serial driver, as the library asks for it when it
// opens a reader's port and gives it back when it closes.
//
// A pty has no such mode, so this program plays the serial driver itself:
// it defines ioctl (exported from the executable, so the loaded library's
// calls bind to it) and answers TIOCGSERIAL and TIOCSSERIAL from a fake
// driver whose behaviour each case chooses; every other request goes to the
// system. The cases: a driver that takes the mode and gets its own setting
// back at close, one that has it on already, one that refuses to change it,
// one without the mode (a pty, most on-board ports), and the
// configuration's key that turns the request off.
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <sys/ioctl.h>

#include <mutex>
#include <string>
#include <vector>

#include "lane_harness.h"

namespace {

enum class Driver { TakesIt, AlreadyOn, RefusesChanges, HasNoMode };

// The serial driver's side of TIOCGSERIAL / TIOCSSERIAL.
struct FakeDriver {
    std::mutex m;
    Driver kind = Driver::HasNoMode;
    int flags = 0;                   // the driver's serial flags
    std::vector<std::string> calls;  // "get" and "set <flags>", in order

    int handle(unsigned long request, void* arg) {
        std::lock_guard<std::mutex> hold(m);
        auto* serial = static_cast<serial_struct*>(arg);
        if (request == TIOCGSERIAL) {
            calls.push_back("get");
            if (kind == Driver::HasNoMode) {
                errno = ENOTTY;
                return -1;
            }
            *serial = serial_struct{};
            serial->flags = flags;
            return 0;
        }
        calls.push_back("set " + std::to_string(serial->flags));
        if (kind == Driver::RefusesChanges) {
            errno = EPERM;
            return -1;
        }
        flags = serial->flags;
        return 0;
    }
};

FakeDriver& driver() {
    static FakeDriver d;
    return d;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request,
                                                            ...) __THROW {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TIOCGSERIAL || request == TIOCSSERIAL) return driver().handle(request, arg);
    using Real = int (*)(int, unsigned long, ...);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

namespace tollrdr::itest {
namespace {

const std::string kLow = std::to_string(ASYNC_LOW_LATENCY);

struct Case {
    const char* name;
    Driver kind;
    const char* extraIni;              // more of [ADDVALUES]
    std::vector<std::string> atOpen;   // the driver's calls during JT_OpenReader
    std::vector<std::string> atClose;  // and during JT_CloseReader
    bool lowAfterClose;                // the driver's flag once the reader is closed
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LowLatency : public ::testing::TestWithParam<Case> {};

TEST_P(LowLatency, TheOpenAsksTheDriverAndTheCloseGivesItsSettingBack) {
    const Case& c = GetParam();
    {
        std::lock_guard<std::mutex> hold(driver().m);
        driver().kind = c.kind;
        driver().flags = c.kind == Driver::AlreadyOn ? ASYNC_LOW_LATENCY : 0;
        driver().calls.clear();
    }
    LaneConfig config;
    config.extraIni = std::string("[ADDVALUES]\n") + c.extraIni;
    Lane lane(config);

    const int h = lane.openReader();
    std::vector<std::string> atOpen;
    {
        std::lock_guard<std::mutex> hold(driver().m);
        atOpen.swap(driver().calls);
    }
    EXPECT_EQ(atOpen, c.atOpen);
    // Whatever the driver did, the reader works.
    EXPECT_EQ(lane->JT_AudioControl(h, 1, 0), 0);
    EXPECT_EQ(lane.waitForRecords(1), std::vector<Bytes>{bytes("05 08 01")});

    EXPECT_EQ(lane->JT_CloseReader(h), 0);
    std::lock_guard<std::mutex> hold(driver().m);
    EXPECT_EQ(driver().calls, c.atClose);
    EXPECT_EQ((driver().flags & ASYNC_LOW_LATENCY) != 0, c.lowAfterClose);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, LowLatency,
    ::testing::Values(
        Case{"TakesIt", Driver::TakesIt, "", {"get", "set " + kLow}, {"get", "set 0"}, false},
        Case{"AlreadyOn", Driver::AlreadyOn, "", {"get"}, {}, true},
        Case{"RefusesChanges", Driver::RefusesChanges, "", {"get", "set " + kLow}, {}, false},
        Case{"HasNoMode", Driver::HasNoMode, "", {"get"}, {}, false},
        Case{"TurnedOffInTheConfiguration", Driver::TakesIt, "LOWLATENCY=NO\n", {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tollrdr::itest

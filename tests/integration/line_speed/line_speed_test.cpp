// A reader set to one line speed, as a lane meets one that was configured
// differently: a library opened at another speed gets no link (nothing of
// its requests reaches the reader), one opened at the reader's speed does,
// and the CPC variant's alternative speeds step until they meet it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lane_harness.h"

namespace tollrdr::itest {
namespace {

// The library's line settings and the reader's one speed.
struct LineSetup {
    Variant variant;
    std::string speed;     // the speed part of the port's entry in [COMMS]
    std::string extraIni;  // e.g. section [BAUDS]
    uint32_t readerBaud;
};

// A lane whose reader listens at one speed only, the library loaded.
class SpeedLaneTest : public LaneTest {
protected:
    Lane& startAt(const LineSetup& line) {
        LaneConfig config;
        config.variant = line.variant;
        config.speed = line.speed;
        config.extraIni = line.extraIni;
        config.loadNow = false;
        Lane& lane = start(config);
        lane.sim().setReaderBaud(line.readerBaud);
        lane.load();
        return lane;
    }
};

struct SpeedRow {
    const char* name;
    LineSetup line;
    bool opens;
};
void PrintTo(const SpeedRow& row, std::ostream* os) { *os << row.name; }

class ReaderAtOneSpeed : public SpeedLaneTest, public ::testing::WithParamInterface<SpeedRow> {};

TEST_P(ReaderAtOneSpeed, OpensOnlyWhenTheLineSpeedsMeet) {
    const SpeedRow& row = GetParam();
    Lane& lane = startAt(row.line);
    const int handle = lane.open();
    if (row.opens) {
        EXPECT_GT(handle, 0);
        EXPECT_TRUE(lane.sim().linkUp());
        EXPECT_EQ(lane.records().front(), bytes("01 00 00 00 00 00"));
        EXPECT_EQ(lane->JT_CloseReader(handle), 0);
    } else {
        EXPECT_LT(handle, 0);
        EXPECT_EQ(lane.sim().linkUpCount(), 0);
        EXPECT_TRUE(lane.records().empty());
    }
}

const std::string kBauds = "[BAUDS]\nAUTO=115200,57600,9600\n";
// Two speeds: both are tried well within the 4 s an open waits.
const std::string kTwoBauds = "[BAUDS]\nAUTO=115200,57600\n";

INSTANTIATE_TEST_SUITE_P(
    Lane, ReaderAtOneSpeed,
    ::testing::Values(
        SpeedRow{"M1AtTheReadersSpeed", {Variant::M1, "9600", "", 9600}, true},
        SpeedRow{"M1AtAnotherSpeed", {Variant::M1, "38400", "", 9600}, false},
        SpeedRow{"CpcAtAnotherSpeed", {Variant::Cpc, "115200", "", 19200}, false},
        // Opens at 115200 and steps to 57600 after five unanswered reset
        // requests (about 1 s of the 4 s the link has to come up: a margin
        // that holds on a loaded machine under qemu; the third speed, at
        // about 2 s, would not).
        SpeedRow{"CpcStepsToTheReadersSpeed", {Variant::Cpc, "AUTO,N,8,1", kBauds, 57600}, true},
        SpeedRow{"CpcStepsButNeverMeetsIt", {Variant::Cpc, "AUTO,N,8,1", kBauds, 19200}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What the trace says of the speeds: one line per speed tried, the speed the
// link came up at, and for an open that fails the reason and the call line
// (the handle is the code JT_OpenReader gives back). The open after a
// failure is made too, as a lane makes it.
struct TraceRow {
    const char* name;
    LineSetup line;
    std::vector<std::string> expected;  // "{dev}": /dev/ and the simulator's device
};
void PrintTo(const TraceRow& row, std::ostream* os) { *os << row.name; }

class SpeedTrace : public SpeedLaneTest, public ::testing::WithParamInterface<TraceRow> {};

TEST_P(SpeedTrace, NamesEverySpeedAndTheReason) {
    const TraceRow& row = GetParam();
    Lane& lane = startAt(row.line);
    const int handle = lane.open();
    // After a failure the lane tries again: the same lines once more.
    const int again = handle > 0 ? handle : lane.open();
    EXPECT_EQ(again, handle);
    const std::string dev = "/dev/" + lane.sim().deviceName();
    std::vector<std::string> expected;
    for (int round = handle > 0 ? 1 : 0; round < 2; ++round) {
        for (std::string e : row.expected) {
            for (size_t at; (at = e.find("{dev}")) != std::string::npos;) e.replace(at, 5, dev);
            expected.push_back(e);
        }
    }
    std::vector<std::string> seen;
    for (const std::string& m : lane.traceMessages()) {
        if (m.rfind("Line speed ", 0) == 0 || m.rfind("Link ", 0) == 0 ||
            m.find("JT_OpenReader") != std::string::npos) {
            seen.push_back(m);
        }
    }
    EXPECT_EQ(seen, expected);
    if (handle > 0) {
        EXPECT_EQ(lane->JT_CloseReader(handle), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lane, SpeedTrace,
    ::testing::Values(
        TraceRow{"M1Opens",
                 {Variant::M1, "9600", "", 9600},
                 {"Line speed 9600 baud tried on {dev}", "Link up at 9600 baud on {dev}",
                  "Handle 1 : JT_OpenReader COM1"}},
        TraceRow{"M1AtAnotherSpeed",
                 {Variant::M1, "38400", "", 9600},
                 {"Line speed 38400 baud tried on {dev}",
                  "Link not up: no answer within 4 s at 38400 baud on {dev}",
                  "Handle -253 : JT_OpenReader COM1"}},
        // (The second speed only: it comes at about 1 s of the 4 s, a margin
        // that holds on a loaded machine under qemu.)
        TraceRow{"CpcStepsToTheReadersSpeed",
                 {Variant::Cpc, "AUTO,N,8,1", kBauds, 57600},
                 {"Line speed 115200 baud tried on {dev}", "Line speed 57600 baud tried on {dev}",
                  "Link up at 57600 baud on {dev}", "Handle 1 : JT_OpenReader COM1"}},
        TraceRow{"CpcStepsButNeverMeetsIt",
                 {Variant::Cpc, "AUTO,N,8,1", kTwoBauds, 19200},
                 {"Line speed 115200 baud tried on {dev}", "Line speed 57600 baud tried on {dev}",
                  "Link not up: no answer within 4 s at 115200, 57600 baud on {dev}",
                  "Handle -253 : JT_OpenReader COM1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A port that cannot be opened: the system's words, then the call line.
TEST_F(LaneTest, APortThatCannotBeOpenedSaysSoInTheTrace) {
    LaneConfig config;
    config.iniText =
        "[COMMS]\nCOM1=tollrdr-no-such-tty:115200\n[LOGGING]\nLogToFileOn=YES\n"
        "LogFileName=trace.log\nLogLevel=1\n";
    Lane& lane = start(config);
    EXPECT_LT(lane.open(), 0);
    EXPECT_LT(lane.open(), 0);
    const std::vector<std::string> messages = lane.traceMessages();
    const std::vector<std::string> one = {
        "Logfile:trace.log Opened For Trace",
        "Serial port /dev/tollrdr-no-such-tty cannot be opened: No such file or directory",
        "Handle -253 : JT_OpenReader COM1", "Trace To File is OFF"};
    std::vector<std::string> twice = one;
    twice.insert(twice.end(), one.begin(), one.end());
    EXPECT_EQ(messages, twice);
}

}  // namespace
}  // namespace tollrdr::itest

// A reader set to one line speed, as a lane meets one that was configured
// differently: a library opened at another speed gets no link (nothing of
// its requests reaches the reader), one opened at the reader's speed does,
// and the CPC variant's alternative speeds step until they meet it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "lane_harness.h"

namespace tollrdr::itest {
namespace {

struct SpeedRow {
    const char* name;
    Variant variant;
    std::string speed;     // the speed part of the port's entry in [COMMS]
    std::string extraIni;  // e.g. section [BAUDS]
    uint32_t readerBaud;
    bool opens;
};
void PrintTo(const SpeedRow& row, std::ostream* os) { *os << row.name; }

class ReaderAtOneSpeed : public LaneTest, public ::testing::WithParamInterface<SpeedRow> {};

TEST_P(ReaderAtOneSpeed, OpensOnlyWhenTheLineSpeedsMeet) {
    const SpeedRow& row = GetParam();
    LaneConfig config;
    config.variant = row.variant;
    config.speed = row.speed;
    config.extraIni = row.extraIni;
    config.loadNow = false;
    Lane& lane = start(config);
    lane.sim().setReaderBaud(row.readerBaud);
    lane.load();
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

INSTANTIATE_TEST_SUITE_P(
    Lane, ReaderAtOneSpeed,
    ::testing::Values(
        SpeedRow{"M1AtTheReadersSpeed", Variant::M1, "9600", "", 9600, true},
        SpeedRow{"M1AtAnotherSpeed", Variant::M1, "38400", "", 9600, false},
        SpeedRow{"CpcAtAnotherSpeed", Variant::Cpc, "115200", "", 19200, false},
        // Opens at 115200 and steps to 57600 after five unanswered reset
        // requests (about 1 s of the 4 s the link has to come up: a margin
        // that holds on a loaded machine under qemu; the third speed, at
        // about 2 s, would not).
        SpeedRow{"CpcStepsToTheReadersSpeed", Variant::Cpc, "AUTO,N,8,1", kBauds, 57600, true},
        SpeedRow{"CpcStepsButNeverMeetsIt", Variant::Cpc, "AUTO,N,8,1", kBauds, 19200, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tollrdr::itest

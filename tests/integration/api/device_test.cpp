// The device commands on the wire: LEDs, buzzer, RF reset, unit selection
// and scan mask, with their return codes and last errors.
#include <chrono>
#include <ostream>
#include <vector>

#include "lane_harness.h"

namespace tollrdr::itest {
namespace {

using sim::Led;
using sim::LedState;

// One call of JT_LEDDisplay and its outcome: "sent" lists the request records in order, and
// "result" is both the return value and the last error expected afterwards.
struct LedRow {
    const char* name;
    unsigned char red, green, blue;
    std::vector<Bytes> sent;
    int result;
};

// Red, green and blue are bits 1, 2 and 4 of the mask byte. In OnOffFlash blue flashes, so 05
// carries mask 04; red and green follow in 04 with mask 03 and value 01, red on and green off.
// Values 5 to 7 leave a colour out of both masks, so KeepAll sends nothing. With several bad
// values the last one in the order red, green, blue gives the code.
const LedRow kLedRows[] = {
    {"OnOffFlash", 1, 2, 3, {bytes("05 04 05"), bytes("04 03 01")}, 0},
    {"AllFlash", 3, 3, 3, {bytes("05 07 05")}, 0},
    {"AllOff", 2, 2, 2, {bytes("04 07 00")}, 0},
    {"AllOn", 1, 1, 1, {bytes("04 07 07")}, 0},
    {"KeepOne", 1, 5, 3, {bytes("05 04 05"), bytes("04 01 01")}, 0},
    {"KeepAll", 5, 6, 7, {}, 0},
    {"RedInvalid", 0, 1, 1, {}, -1003},
    {"GreenInvalid", 1, 4, 1, {}, -1004},
    {"BlueInvalid", 1, 1, 8, {}, -1005},
    {"LastInvalidDecides", 0, 0, 0, {}, -1005},
    {"RedAndGreenInvalid", 4, 8, 1, {}, -1004},
};

// Rows print as their names.
void PrintTo(const LedRow& row, std::ostream* os) { *os << row.name; }

class Leds : public ::testing::TestWithParam<std::tuple<Variant, LedRow>> {};

TEST_P(Leds, SendTheseRequests) {
    const auto& [variant, row] = GetParam();
    LaneConfig config;
    config.variant = variant;
    Lane lane(config);
    const int h = lane.openReader();
    EXPECT_EQ(lane->JT_LEDDisplay(h, row.red, row.green, row.blue), row.result);
    // openReader() leaves no record of the opening behind, so the list holds just what the LED
    // call sent.
    EXPECT_EQ(lane.records(), row.sent);
    // A colour value the call refused is its last error, like a reader code.
    EXPECT_EQ(lane->JT_GetLastError(h), row.result);
}

INSTANTIATE_TEST_SUITE_P(Rows, Leds,
                         ::testing::Combine(kAllVariants, ::testing::ValuesIn(kLedRows)),
                         [](const auto& info) {
                             return std::string(variantName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

class Device : public VariantLaneTest {};

// Checks the effect in the simulated reader rather than the bytes: 1 is on, 2 is off and 3 is
// flashing.
TEST_P(Device, LedsReachTheReadersState) {
    Lane& lane = start();
    const int h = lane.openReader();
    ASSERT_EQ(lane->JT_LEDDisplay(h, 1, 2, 3), 0);
    EXPECT_EQ(lane.model().led(Led::Red), LedState::On);
    EXPECT_EQ(lane.model().led(Led::Green), LedState::Off);
    EXPECT_EQ(lane.model().led(Led::Blue), LedState::Flashing);
}

TEST_P(Device, AFailedFlashRequestStopsTheOnOffRequest) {
    Lane& lane = start();
    const int h = lane.openReader();
    // Answers the next 0x05 request with code 9, once. The flash request goes out first, so its
    // failure must keep the 04 request from being sent.
    lane.sim().overrideReturnCode(0x05, 0x09, 1);
    EXPECT_EQ(lane->JT_LEDDisplay(h, 1, 2, 3), -2000);
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("05 04 05")});
    EXPECT_EQ(lane->JT_GetLastError(h), 9);
}

TEST_P(Device, NoBeepSendsNothing) {
    Lane& lane = start();
    const int h = lane.openReader();
    EXPECT_EQ(lane->JT_AudioControl(h, 0, 1), 0);
    EXPECT_TRUE(lane.records().empty());
}

TEST_P(Device, BeepsArePausedAfterEveryOne) {
    Lane& lane = start();
    const int h = lane.openReader();
    const auto before = std::chrono::steady_clock::now();
    // The 7 does not reach the wire: both records end in 01, which the model reports as the
    // duration.
    EXPECT_EQ(lane->JT_AudioControl(h, 2, 7), 0);
    const auto took = std::chrono::steady_clock::now() - before;
    const auto records = lane.sim().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytes, bytes("05 08 01"));
    EXPECT_EQ(records[1].bytes, bytes("05 08 01"));
    // 200 ms between the beeps and after the last one.
    EXPECT_GE(records[1].at - records[0].at, 190ms);
    EXPECT_GE(took, 400ms);
    EXPECT_EQ(lane.model().beepCount(), 2);
    EXPECT_EQ(lane.model().lastBlinkDuration(), 1);
}

TEST_P(Device, AFailedBeepEndsTheBeeping) {
    Lane& lane = start();
    const int h = lane.openReader();
    // The override covers one request, so a second beep would succeed and show up as another
    // record.
    lane.sim().overrideReturnCode(0x05, 0x04, 5);
    EXPECT_EQ(lane->JT_AudioControl(h, 3, 0), -2000);
    EXPECT_EQ(lane.records().size(), 1u);
    EXPECT_EQ(lane->JT_GetLastError(h), 4);
}

TEST_P(Device, ResetRF) {
    Lane& lane = start();
    const int h = lane.openReader();
    EXPECT_EQ(lane->JT_ResetRF(h), 0);
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("61")});
    EXPECT_EQ(lane.model().rfResetCount(), 1);
    // The code set here, 0x0A, comes back as last error 10, while the call itself returns the
    // general -2000.
    lane.sim().overrideReturnCode(0x61, 0x0A, 1);
    EXPECT_EQ(lane->JT_ResetRF(h), -2000);
    EXPECT_EQ(lane->JT_GetLastError(h), 10);
    // A later success leaves the last failure readable.
    EXPECT_EQ(lane->JT_ResetRF(h), 0);
    EXPECT_EQ(lane->JT_GetLastError(h), 10);
}

TEST_P(Device, UnitAndScanMask) {
    Lane& lane = start();
    const int h = lane.openReader();
    EXPECT_EQ(lane->JT_SelectRWUnit(h, 2), 0);
    EXPECT_EQ(lane->JT_SetScanRWUnits(h, 0x05), 0);
    EXPECT_EQ(lane.records(), (std::vector<Bytes>{bytes("62 02"), bytes("63 05")}));
    EXPECT_EQ(lane.model().currentUnit(), 2);
    EXPECT_EQ(lane.model().scanMask(), 0x05);
    // Overrides are kept per request code, so both can be armed before either call is made.
    lane.sim().overrideReturnCode(0x62, 0x0B, 1);
    lane.sim().overrideReturnCode(0x63, 0x0C, 1);
    EXPECT_EQ(lane->JT_SelectRWUnit(h, 9), -2000);
    EXPECT_EQ(lane->JT_GetLastError(h), 11);
    EXPECT_EQ(lane->JT_SetScanRWUnits(h, 0xFF), -2000);
    EXPECT_EQ(lane->JT_GetLastError(h), 12);
}

TEST_P(Device, ALinkThatDoesNotAnswerTimesOut) {
    Lane& lane = start();
    const int h = lane.openReader();
    // An empty answer means silence, whereas nullopt would leave the request to the simulator. The
    // handler is set after the opening, which needs its answers.
    lane.sim().setHandler([](const Bytes&) -> std::optional<Bytes> { return Bytes{}; });
    EXPECT_EQ(lane->JT_ResetRF(h), -2000);
    EXPECT_EQ(lane->JT_GetLastError(h), 252);
}

INSTANTIATE_TEST_SUITE_P(Lane, Device, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

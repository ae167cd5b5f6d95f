// The lane demo program, run as a process of its own in the lane's
// directory against the lane's simulator: every step succeeds and is
// printed.
#include <stdio.h>
#include <sys/wait.h>

#include <memory>
#include <set>
#include <string>

#include "lane_harness.h"
#include "tollrdr_sim/processor_card.h"

namespace tollrdr::itest {
namespace {

#if defined(TOLLRDR_LANE_DEMO_M1) && defined(TOLLRDR_LANE_DEMO_CPC)

struct ProgramRun {
    int status;
    std::string output;
};

// Runs the program and collects what it prints.
ProgramRun RunProgram(const std::string& command) {
    ProgramRun run{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[512];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
    run.status = ::pclose(pipe);
    return run;
}

class Demo : public VariantLaneTest {};

TEST_P(Demo, RunsALaneTransactionOnTheSimulator) {
    LaneConfig config;
    config.logLevel = 0;
    Lane& lane = start(config);
    auto card = std::make_shared<sim::ProcessorCard>(std::array<uint8_t, 4>{0x12, 0x34, 0x56, 0x78},
                                                     std::set<uint16_t>{0x3F00, 0xDF01});
    card->setResponse(bytes("00 84 00 00 08"),
                      sim::ApduResponse::status(0x9000, bytes("01 02 03 04 05 06 07 08")));
    lane.model().insertCard(card);
    lane.model().setSoftwareVersion("SIMR-2.1.0");

    const std::string program = isCpc() ? TOLLRDR_LANE_DEMO_CPC : TOLLRDR_LANE_DEMO_M1;
    const ProgramRun run = RunProgram("'" + program + "' COM1 2>&1");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    for (const char* expected :
         {"library            DLL_KMT_V4.0.0.4", "JT_OpenReader      handle 1 on COM1",
          "reader KMT_SIMR_V2.1.0, interface KMTAPI_V2.0", "JT_LEDDisplay           0  ok",
          "JT_AudioControl         0  ok", "reply 01020304050607089000 (20 characters)",
          "JT_CloseCard            0  ok", "JT_CloseReader          0  ok  "}) {
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;
    }
    // The extended open of the CPC variant shows the serial low byte first.
    const std::string number = isCpc() ? "number 78563412, place 1" : "number 12345678, place 1";
    EXPECT_NE(run.output.find(number), std::string::npos) << run.output;
    // The reader saw the whole transaction, closing included.
    EXPECT_FALSE(lane.model().isOpen());
    EXPECT_EQ(lane.model().beepCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Lane, Demo, kAllVariants, variantParamName);

#endif

}  // namespace
}  // namespace tollrdr::itest

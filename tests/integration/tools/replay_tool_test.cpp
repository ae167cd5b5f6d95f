// From a trace to a scenario and back to a reader: "tollrdr trace scenario"
// writes the reader's side of a traced session as scenario sections that
// read back as the same replay, a cut with --from/--to replays just that
// part, and the programs say clearly what they cannot replay.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "replay_setup.h"
#include "scenario.h"
#include "session_log.h"
#include "sim_options.h"
#include "tollrdr_sim/lane_files.h"
#include "tollrdr_sim/record_text.h"
#include "tollrdr_sim/replay_script.h"
#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

using namespace sim::app;

// The script's content that the scenario text carries (not the comments:
// time stamps, the trace's line, the lane's call line).
std::string content(const sim::ReplayScript& s) {
    std::ostringstream out;
    out << "handle " << s.handle << " timing " << s.timing << " strict " << s.strict
        << " handshake " << s.readerStartsHandshake << "\n";
    for (const sim::ReplayStep& step : s.steps) {
        out << "request " << sim::hexText(step.request) << " hidden";
        for (bool h : step.hidden) out << h;
        out << " lost " << step.lost << " silent " << step.silentMs << "\n";
        for (const sim::ReplayAction& a : step.actions) {
            out << "  " << (a.kind == sim::ReplayAction::Kind::Reset ? "reset" : "respond") << " "
                << a.afterMs << " " << sim::hexText(a.record) << " parts";
            for (size_t p : a.parts) out << " " << p;
            out << "\n";
        }
    }
    return out.str();
}

TEST(TraceScenario, WritesTheReadersSideAndReadsBackAsTheSameReplay) {
    ToolLane lane("m1", 2);
    ASSERT_EQ(lane.tool("m1", {"m1-write", "4", "00112233445566778899AABBCCDDEEFF"}).status, 0);
    ASSERT_EQ(lane.tool("m1", {"m1-read", "4"}).status, 0);
    const std::string trace = lane.dir() + "/trace.log";
    const ProgramRun run = runProgram(TOLLRDR_TOOL_PROGRAM, {"trace", "scenario", trace});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[replay]\nsource = " + trace + "\nhandle = 1\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("request = 91 04 ** ** ** ** ** ** 00\n"
                           "response = 91 00 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  Handle 1 : WriteBlock 0 4\n[exchange]\nrequest = 92 04 ** ** ** ** "
                           "** ** 00 00 11 22"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("FF FF FF FF FF FF"), std::string::npos);  // the key stays hidden

    std::istringstream text(run.out);
    const Scenario read = parseScenario(text, "case.ini");
    ASSERT_TRUE(read.replay);
    const sim::ReplayScript original = sim::loadReplayScript(trace, {});
    EXPECT_EQ(content(*read.replay), content(original));
    EXPECT_EQ(read.replay->steps.size(), 12u);  // two sessions of six requests
    EXPECT_EQ(read.replay->steps[0].where, "case.ini:12");
}

// The middle one of three sessions of a lane (write, read, read) cut out
// and played to a desk lane whose reader has a card of its own: the cut's
// read answers as in the field, the next read comes from the desk's card.
TEST(TraceScenario, ACutReplaysJustThatPart) {
    ToolLane lane("m1", 2);
    const std::string data = "00112233445566778899AABBCCDDEEFF";
    ASSERT_EQ(lane.tool("m1", {"m1-write", "4", data}).status, 0);
    ASSERT_EQ(lane.tool("m1", {"m1-read", "4"}).status, 0);
    ASSERT_EQ(lane.tool("m1", {"m1-write", "4", std::string(32, '5')}).status, 0);
    const std::string trace = lane.dir() + "/trace.log";
    // The second session: from its open-reader request to its close.
    std::ifstream in(trace);
    std::vector<std::string> opens, closes;
    for (const sim::TraceEvent& e : sim::readTrace(in)) {
        if (e.kind != sim::TraceEvent::Kind::Record || !e.sent) continue;
        if (e.record[0] == 0x01) opens.push_back(e.stamp);
        if (e.record[0] == 0x08) closes.push_back(e.stamp);
    }
    ASSERT_EQ(opens.size(), 3u);
    const std::string cut = lane.dir() + "/cut.ini";
    ProgramRun run = runProgram(
        TOLLRDR_TOOL_PROGRAM,
        {"trace", "scenario", trace, "--from", opens[1], "--to", closes[1], "--output", cut});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "wrote " + cut + ": handle 1, 6 exchanges\n");
    {
        std::ofstream more(cut, std::ios::app);
        more << "\n[card desk]\ntype = m1\nblock.4 = " << std::string(32, 'A') << "\n";
    }

    // The desk: the program's own replay set-up on a simulator in this
    // process, a lane directory of its own.
    World world(loadScenario(cut));
    sim::Simulator desk;
    world.install(desk);
    const std::string record = lane.dir() + "/desk.rec";
    SessionLog log({false, false, record, std::nullopt}, stdout);
    ProgramOptions options;
    const auto replay = startReplay(options, &world, desk, log);
    ASSERT_TRUE(replay);
    desk.start();
    const std::string deskDir = lane.dir() + "/desk";
    std::filesystem::create_directory(deskDir);
    sim::writeLaneFile(deskDir, "tolvcomm.ini",
                       sim::configurationText("COM1", desk.deviceName(), 115200));
    auto deskTool = [&](std::vector<std::string> args) {
        std::vector<std::string> all{"--variant", "m1", "--config-dir", deskDir};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(TOLLRDR_TOOL_PROGRAM, all);
    };
    run = deskTool({"m1-read", "4"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(data), std::string::npos) << run.out;  // the field's read
    EXPECT_EQ(replay->progress().played, 6u);
    run = deskTool({"m1-read", "4"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string(32, 'A')), std::string::npos) << run.out;  // the desk's card
    EXPECT_EQ(replay->progress().diverged, 6u);
    desk.stop();

    std::ifstream rec(record);
    std::string all((std::istreambuf_iterator<char>(rec)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("event replay: handle 1 of " + trace + ", 6 exchanges\n"), std::string::npos)
        << all;
    EXPECT_NE(all.find("event replay: all 6 exchanges of " + trace + " played\n"),
              std::string::npos);
    EXPECT_NE(all.find("event replay: the lane sent ReadBlock block=4 key=************ type=A, "
                       "after the trace's last exchange: answered by the simulator's own model\n"),
              std::string::npos)
        << all;
}

struct ToolRefusal {
    std::string name;
    std::vector<std::string> args;  // after "trace scenario TRACE"
    std::string error;              // standard error; TRACE stands for the file
};

class TraceScenarioRefusals : public ::testing::TestWithParam<ToolRefusal> {};

// A trace of two days, one request each.
const char kTwoDays[] =
    "24/12/26 23:59:00.000 Handle 1 : JT_ResetRF\r\n"
    "24/12/26 23:59:00.001 Send(07):<STX> <DLE> 02 00 61 61 <ETX>\r\n"
    "25/12/26 00:01:00.000 Handle 1 : JT_ResetRF\r\n"
    "25/12/26 00:01:00.001 Send(07):<STX> <DLE> 02 01 61 62 <ETX>\r\n";

TEST_P(TraceScenarioRefusals, SayWhy) {
    char dir[] = "/tmp/tollrdr-scenariotest-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string trace = std::string(dir) + "/field.log";
    sim::writeLaneFile(dir, "field.log", kTwoDays);
    std::vector<std::string> args{"trace", "scenario", trace};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ProgramRun run = runProgram(TOLLRDR_TOOL_PROGRAM, args);
    std::string error = GetParam().error;
    if (const size_t at = error.find("TRACE"); at != std::string::npos) error.replace(at, 5, trace);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "tollrdr: " + error + "\n");
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, TraceScenarioRefusals,
    ::testing::Values(
        ToolRefusal{
            "NoSuchHandle", {"--handle", "2"}, "TRACE holds no calls of handle 2 (it holds 1)"},
        ToolRefusal{"BadHandle", {"--handle", "x"}, "--handle is a handle number, not x"},
        ToolRefusal{"TimeWithoutDay",
                    {"--from", "23:00"},
                    "the trace spans several days (from 24/12/26): give the date too, as in "
                    "dd/mm/yy 23:00"},
        ToolRefusal{"NothingInTheSpan",
                    {"--from", "25/12/26 00:02", "--to", "25/12/26"},
                    "TRACE holds no request of handle 1 from 25/12/26 00:02 to 25/12/26"}),
    [](const auto& info) { return info.param.name; });

TEST(SimulatorReplay, RefusesWhatItCannotReplayAndNamesUnreadableLines) {
    ProgramRun run = runProgram(TOLLRDR_SIM_PROGRAM, {"--replay", "/nonexistent/field.log"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "tollrdr-sim: --replay: cannot read the trace file /nonexistent/field.log: No such "
              "file or directory\n");
    run = runProgram(TOLLRDR_SIM_PROGRAM, {"--replay-timing"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("need --replay TRACE or a scenario with [exchange] sections"),
              std::string::npos)
        << run.err;

    char dir[] = "/tmp/tollrdr-simtest-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    sim::writeLaneFile(dir, "field.log", std::string(kTwoDays) + "not a trace line\r\n");
    const std::string trace = std::string(dir) + "/field.log";
    run = runProgram(TOLLRDR_SIM_PROGRAM, {"--replay", trace, "--exit-on-eof"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("tollrdr-sim: replay: " + trace +
                           ":5: not a trace line: not a trace "
                           "line\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("tollrdr-sim: replay: handle 1 of " + trace + ", 2 exchanges\n"),
              std::string::npos)
        << run.err;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tollrdr::tooltest

// The simulator program's scenarios, control commands and session record:
// the example scenarios load and set up the reader they describe, bad
// scenarios are refused with their line, the control commands change the
// world, and a whole session through the program is recorded.
#include "scenario.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "control.h"
#include "tollrdr_sim/line_speed.h"
#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/reader_model.h"
#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

using namespace sim::app;

// The directory comes from the build. The tests read the example scenarios themselves, so editing
// m1-lane.ini or cpc-lane.ini can change the values expected below.
const std::string kScenarios = TOLLRDR_SCENARIO_DIR;

TEST(Scenario, M1ExampleSetsUpItsCards) {
    World world(loadScenario(kScenarios + "/m1-lane.ini"));
    sim::Simulator s;
    // install() puts the scenario's settings and cards into the simulator. The simulator is never
    // started here; the test looks at its model directly.
    world.install(s);
    EXPECT_EQ(world.cardNames(), (std::vector<std::string>{"visitor", "staff"}));
    EXPECT_EQ(s.model().softwareVersion(), "SIMR-2.1.0");
    // Compares pointers: the card in the field is the very object the world holds under that name,
    // not an equal copy.
    EXPECT_EQ(s.model().card(), world.card("visitor"));
    // The cast gives null for a card of another type, so the ASSERT must come before the first use
    // of staff.
    auto staff = std::dynamic_pointer_cast<sim::M1Card>(world.card("staff"));
    ASSERT_TRUE(staff);
    EXPECT_EQ(staff->size(), sim::M1Card::Size::k1K);
    EXPECT_EQ(staff->serial(), (std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
    // Sector 2 covers blocks 8 to 11 (2 * 4 up to 2 * 4 + 3), and its trailer is the last of them.
    // Bytes 0 to 5 are key A, 6 to 9 the access bits, so byte 10 is the first of key B.
    EXPECT_EQ(staff->block(11)[10], 0xB0);  // key B in the trailer of sector 2
    // Takes a sector number, whereas block() takes a block number counted over the whole card.
    EXPECT_EQ(staff->accessBits(2), (sim::M1Card::AccessBits{0x7F, 0x07, 0x88, 0x69}));
    EXPECT_EQ(staff->block(8)[0], 0x53);
    EXPECT_FALSE(world.laneKeys());
}

TEST(Scenario, CpcExampleHasAPsamAndItsKeys) {
    World world(loadScenario(kScenarios + "/cpc-lane.ini"));
    sim::Simulator s;
    world.install(s);
    EXPECT_TRUE(s.model().sam(1));  // socket 2 as lanes count it
    EXPECT_FALSE(s.model().sam(0));
    // laneKeys() is empty for a scenario without lane keys, as in the M1 example, so it is tested
    // before being dereferenced.
    ASSERT_TRUE(world.laneKeys());
    // The last byte of the first key and the first byte of the second: a swapped pair or a shifted
    // key would show here.
    EXPECT_EQ(world.laneKeys()->first[15], 0x0F);
    EXPECT_EQ(world.laneKeys()->second[0], 0x10);
}

TEST(Scenario, ReaderAtOneSpeed) {
    std::istringstream in("[reader]\nbaud = 9600\n");
    // The text comes from a stream, so no file is needed; "s.ini" is the name that error messages
    // would carry.
    World world(parseScenario(in, "s.ini"));
    sim::Simulator s;
    world.install(s);
    EXPECT_EQ(s.readerBaud(), 9600u);
}

// The error is the complete message, compared for equality, so any change of wording in the parser
// has to be repeated in these rows.
struct BadScenario {
    std::string name;
    std::string text;
    std::string error;
};

class ScenarioErrors : public ::testing::TestWithParam<BadScenario> {};

TEST_P(ScenarioErrors, AreRefusedWithTheirLine) {
    std::istringstream in(GetParam().text);
    try {
        parseScenario(in, "s.ini");
        // Reached only when the parser throws nothing; an exception of another type is not caught
        // here and fails the test as well.
        FAIL() << "accepted";
    } catch (const ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, ScenarioErrors,
    ::testing::Values(
        BadScenario{"UnknownSection", "[lane]\n",
                    "s.ini:1: unknown section [lane] (reader, psam, card NAME, faults, replay, "
                    "exchange)"},
        BadScenario{"SettingFirst", "version = 1\n", "s.ini:1: a setting before the first section"},
        BadScenario{"TypeFirst", "[card a]\nserial = 01020304\n",
                    "s.ini:2: a card's first setting is its type"},
        BadScenario{"ShortSerial", "[card a]\ntype = m1\nserial = 0102\n",
                    "s.ini:3: serial: 4 bytes expected, 2 given"},
        BadScenario{"BadHex", "# c\n[card a]\ntype=m1\nblock.4 = 00zz\n",
                    "s.ini:4: block.4: not hex: 00zz"},
        BadScenario{"BlockRange", "[card a]\ntype=m1\nblock.256 = 00\n",
                    "s.ini:3: block: 256 is not a number from 0 to 255"},
        BadScenario{"CpcWithoutKey", "[card p]\ntype = cpc\n",
                    "s.ini: card p (cpc) has no root-key"},
        BadScenario{"FieldUnknown", "[reader]\nfield = ghost\n",
                    "s.ini: field names no card: ghost"},
        BadScenario{"TwoPsamsOneSocket", "[psam]\n[psam]\n", "s.ini: two SAMs in socket 2"},
        BadScenario{"ReaderBaudNoLineSpeed", "[reader]\nbaud = 12345\n",
                    "s.ini:2: baud: 12345 is not a line speed (" + sim::lineSpeedList() + ")"},
        BadScenario{"UnknownFault", "[faults]\nexplode = yes\n",
                    "s.ini:2: unknown fault explode (return-code, drop-answers, "
                    "response-delay-ms, silent, reset-after, silent-after)"},
        BadScenario{"DropAnswersTimesNoNumber", "[faults]\ndrop-answers = 91 x\n",
                    "s.ini:2: times: not a number: x"},
        BadScenario{"ExchangeWithoutRequest", "[exchange]\nresponse = 01 00\n[reader]\n",
                    "s.ini:1: an exchange needs its request"},
        BadScenario{"DelayBeforeItsResponse", "[exchange]\nrequest = 01\ndelay-ms = 5\n",
                    "s.ini:3: delay-ms: belongs to a response line above it"},
        BadScenario{"HiddenByteInAResponse", "[exchange]\nrequest = 91 **\nresponse = 91 **\n",
                    "s.ini:3: response: not hex: 91 **"},
        BadScenario{"PartsThatDoNotCarryTheResponse",
                    "[exchange]\nrequest = 01\nresponse = 01 00\nparts = 1 1\n",
                    "s.ini:4: parts: packets of 1 to 254 bytes that carry the response (each "
                    "adds its marker byte)"},
        BadScenario{"DelayBeyondADay",
                    "[exchange]\nrequest = 01\nresponse = 01 00\ndelay-ms = 999999999\n",
                    "s.ini:4: delay-ms: at most 86400000 ms"},
        BadScenario{"UnknownExchangeSetting", "[exchange]\nanswer = 01\n",
                    "s.ini:2: unknown exchange setting answer (request, response, delay-ms, "
                    "parts, reset-ms, lost, silent-ms)"},
        BadScenario{"ReplayWithoutExchanges", "[replay]\ntiming = yes\n",
                    "s.ini: a [replay] section without any [exchange]"}),
    [](const auto& info) { return info.param.name; });

TEST(Control, CommandsChangeTheWorld) {
    World world(loadScenario(kScenarios + "/m1-lane.ini"));
    sim::Simulator s;
    world.install(s);
    SessionLog log({}, stdout);
    Controller ctl(s, &world, log);
    struct Row {
        const char* command;
        const char* reply;
    };
    const Row rows[] = {
        {"cards", "ok visitor* staff"},
        {"remove", "ok card visitor taken out"},
        {"cards", "ok visitor staff"},
        {"insert ghost", "error no card named ghost (cards lists them)"},
        {"insert staff", "ok card staff in the field"},
        {"block 8", "ok block 8 53544146460000000000000000000001"},
        {"block 64", "error block 64 is beyond this 1K card (blocks 0 to 63)"},
        {"file EF01", "error no pass card in the field"},
        {"rc 90 03 2", "ok the next 2 requests 90 answer 03"},
        {"drop 91", "ok the next 1 requests 91 go unanswered"},
        {"drop 91 twice", "error TIMES is a number"},
        {"silent maybe",
         "error unknown command or bad arguments: silent maybe (help lists the commands)"},
        {"delay 20", "ok responses 20 ms late"},
        {"status",
         "ok link down, reader closed, field staff, leds red off green off blue off, beeps 0"},
    };
    for (const Row& r : rows) EXPECT_EQ(ctl.execute(r.command), r.reply) << r.command;
    EXPECT_EQ(s.model().card(), world.card("staff"));
    EXPECT_FALSE(ctl.quitRequested());
    EXPECT_EQ(ctl.execute("quit"), "ok stopping");
    EXPECT_TRUE(ctl.quitRequested());
}

// Sends one command line to the control socket and reads the reply line.
std::string command(const std::string& socketPath, const std::string& line) {
    // Every command uses a connection of its own. Failures come back as text in place of a reply,
    // so the caller's comparison fails and shows the reason.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path that does not fit and still terminates it; connect would then fail on
    // the shortened name.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    const std::string text = line + "\n";
    // A short write counts as a failure; the rest is not sent in a second attempt.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return "write failed";
    // Collected byte by byte up to the newline, which is dropped. If the other side closes first,
    // what has arrived so far is returned. There is no timeout, so a peer that stays silent blocks
    // the test.
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    ::close(fd);
    return reply;
}

TEST(SimulatorProgram, ScenarioSessionIsControlledAndRecorded) {
    char dir[] = "/tmp/tollrdr-simtest-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string d = dir;
    // With --background the started program returns while the simulator runs on as a separate
    // process, which is why the test needs the pid file and the control socket to reach it.
    const ProgramRun started = runProgram(
        TOLLRDR_SIM_PROGRAM,
        {"--scenario", kScenarios + "/cpc-lane.ini", "--ini-dir", d, "--write-keys", "--background",
         "--pid-file", d + "/sim.pid", "--control", d + "/ctl", "--record", d + "/session.rec"});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out.rfind("ready /dev/pts/", 0), 0u) << started.out;
    std::ifstream pidFile(d + "/sim.pid");
    pid_t pid = 0;
    pidFile >> pid;
    // A missing or unreadable pid file leaves 0 here, so the test stops before using it.
    ASSERT_GT(pid, 0);

    // The same directory the simulator got as --ini-dir, so the tool finds the configuration and
    // keys written there.
    const std::vector<std::string> lane = {"--variant", "cpc", "--config-dir", d};
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), lane.begin(), lane.end());
        return runProgram(TOLLRDR_TOOL_PROGRAM, args);
    };
    ProgramRun run = tool({"cpc-auth", "psam"});  // with the scenario's own keys
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(command(d + "/ctl", "remove"), "ok card pass taken out");
    // The field is empty now, so the wait has to run out and end with status 1. It also leaves the
    // "no card" answer in the record that is looked for below.
    run = tool({"wait-card", "--timeout", "200"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(command(d + "/ctl", "insert pass"), "ok card pass in the field");
    // Readable once the process has ended (it is not our child).
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(ended, 0);
    EXPECT_EQ(command(d + "/ctl", "quit"), "ok stopping");
    pollfd p{ended, POLLIN, 0};
    // Waits up to two seconds for the end of the process. The record is read only after that, when
    // nothing more is written to it.
    EXPECT_EQ(::poll(&p, 1, 2000), 1) << "the simulator did not stop";
    ::close(ended);

    // The record without its time column.
    std::ifstream rec(d + "/session.rec");
    std::vector<std::string> body;
    std::string line;
    while (std::getline(rec, line)) {
        // Drops everything up to the first space, the time stamp; a line without a space is kept
        // whole.
        const size_t space = line.find(' ');
        body.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    // Guards the fixed indexes below, which would otherwise read past the end of a short record.
    ASSERT_GE(body.size(), 6u);
    EXPECT_EQ(body[0], "tollrdr-sim session record");
    EXPECT_EQ(body[1], "event field: card pass");
    EXPECT_EQ(body[2], "-> 01 00 00 00 00 00 | OpenReader time=0");
    EXPECT_EQ(body[3], "<- 01 00 | OpenReader rc=0 ok");
    // Joined into one text because the later events are searched for by content, not at a fixed
    // line.
    const std::string all = [&] {
        std::string s;
        for (auto& b : body) s += b + "\n";
        return s;
    }();
    EXPECT_NE(all.find("event field: empty\n"), std::string::npos) << all;
    EXPECT_NE(all.find("<- 28 03 | OpenCardEx rc=3 no card\n"), std::string::npos) << all;
    // Searching from the "empty" event onwards skips the same line at the start of the record, so
    // this one proves that the card was put back. Without an "empty" event the start position is
    // npos and the search fails too.
    EXPECT_NE(all.find("event field: card pass\n", all.find("field: empty")), std::string::npos);
    std::string cleanup = "rm -rf '" + d + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace
}  // namespace tollrdr::tooltest

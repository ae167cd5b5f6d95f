// Every tollrdr command, run as a program against the simulator: its output
// (exact where it is stable), its --json form, what reached the reader, and
// its exit status and message on failure.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <utility>

#include "tollrdr.h"
#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/processor_card.h"
#include "tollrdr_sim/reader_model.h"
#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

using sim::Bytes;

// Runs the tollrdr program and judges it from outside: by its exit status, its two output streams
// and the state of the simulated reader or card. A test builds its own ToolLane, shapes the reader
// or the field, runs the tool through the lane, and asserts the status before it looks at the
// output. Status 0 means done, 1 an operation that failed and 2 bad usage. LiveLane differs in
// that it loads the library into the test process, so that a second user of the port exists. The
// demo and usage tests call runProgram directly, without a lane.
TEST(ToolInfo, PrintsTheLibraryAndTheReader) {
    ToolLane lane("none");
    // SIMR-2.1.0 set here comes back as KMT_SIMR_V2.1.0 in the output below. It differs from the
    // KMT_SIMR_V1.0.0 that lanes without this call report, so the printed value must have come
    // from the reader.
    lane.sim().model().setSoftwareVersion("SIMR-2.1.0");
    const ProgramRun run = lane.tool("m1", {"info"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.out), (std::vector<std::string>{
                                  "library      DLL_KMT_V4.0.0.4",
                                  "variant      m1",
                                  "port         COM1",
                                  "handle       1",
                                  "reader       KMT_SIMR_V2.1.0",
                                  "interface    KMTAPI_V2.0",
                                  "status       0",
                              }));
}

TEST(ToolInfo, JsonForScripts) {
    ToolLane lane("none");
    const ProgramRun run = lane.tool("cpc", {"--json", "info"});
    ASSERT_EQ(run.status, 0) << run.err;
    const JsonValue j = parseJson(run.out);
    EXPECT_EQ(j["command"].string, "info");
    EXPECT_TRUE(j["ok"].boolean);
    // No version was set on this lane, so this is the simulator's default.
    EXPECT_EQ(j["reader"].string, "KMT_SIMR_V1.0.0");
    EXPECT_EQ(j["interface"].string, "KMTAPI_V2.0");
    EXPECT_EQ(j["handle"].number, 1);
}

TEST(ToolInfo, ReaderThatDoesNotAnswerFailsClearly) {
    ToolLane lane("none");
    lane.sim().setSilent(true);
    const ProgramRun run = lane.tool("m1", {"--json", "info"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("tollrdr: JT_OpenReader(COM1) failed: -2000 其他错误 (other error)"),
              std::string::npos)
        << run.err;
    // With --json a failed run still writes one object to standard output, naming the library call
    // and its code, while the readable message goes to standard error. A script can rely on both.
    const JsonValue j = parseJson(run.out);
    EXPECT_FALSE(j["ok"].boolean);
    EXPECT_EQ(j["step"].string, "JT_OpenReader");
    EXPECT_EQ(j["code"].number, -2000);
}

// The lane software of a live lane: the M1 library loaded into this
// process from the lane's directory, as lane software loads it.
class LiveLane {
public:
    // The working directory belongs to the whole process, so it is switched to the lane's
    // directory just for the load and put back before the constructor can throw. Tests that follow
    // would otherwise run in the wrong directory.
    explicit LiveLane(const std::string& dir) {
        // Given a null buffer, getcwd allocates one of the right size, which is why it is freed
        // below.
        char* was = ::getcwd(nullptr, 0);
        EXPECT_EQ(::chdir(dir.c_str()), 0);
        // RTLD_LOCAL keeps the library's symbols out of the process's global scope, so they are
        // reached through dlsym. RTLD_NODELETE keeps it mapped until the process ends, and the
        // class has no destructor that would close it.
        library_ = ::dlopen(TOLLRDR_TOOL_M1_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        EXPECT_EQ(::chdir(was), 0);
        std::free(was);
        if (library_ == nullptr) throw std::runtime_error(::dlerror());
        // decltype takes the function's type from tollrdr.h without calling or linking to it, so
        // the pointer follows the header if a signature changes.
        open = reinterpret_cast<decltype(&::JT_OpenReader)>(::dlsym(library_, "JT_OpenReader"));
        close = reinterpret_cast<decltype(&::JT_CloseReader)>(::dlsym(library_, "JT_CloseReader"));
        version =
            reinterpret_cast<decltype(&::JT_ReaderVersion)>(::dlsym(library_, "JT_ReaderVersion"));
    }
    decltype(&::JT_OpenReader) open = nullptr;
    decltype(&::JT_CloseReader) close = nullptr;
    decltype(&::JT_ReaderVersion) version = nullptr;

private:
    void* library_ = nullptr;
};

// The tool run on the port of a lane whose reader is open: refused at once
// as occupied, and the lane's session goes on as if nothing happened.
TEST(ToolInfo, ThePortOfALiveLaneIsOccupied) {
    ToolLane lane("none");
    // Declared after the lane because it loads from the lane's directory.
    LiveLane live(lane.dir());
    const int h = live.open(0, const_cast<char*>("COM1"));
    ASSERT_EQ(h, 1);
    // Opening the port above has left its own exchanges in the records. They are dropped here so
    // that the emptiness check further down speaks of the tool's run alone.
    lane.sim().clearRecords();

    const ProgramRun run = lane.tool("m1", {"--json", "info"});
    EXPECT_EQ(run.status, 1);
    // The space after -1001 ends the number, so a longer code such as -10010 would not match.
    EXPECT_NE(run.err.find("JT_OpenReader(COM1) failed: -1001 "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(device occupied"), std::string::npos) << run.err;
    // The reason the library traced, read back and printed by the tool.
    EXPECT_NE(run.err.find("Serial port " + lane.sim().devicePath() + " is occupied"),
              std::string::npos)
        << run.err;
    const JsonValue j = parseJson(run.out);
    EXPECT_EQ(j["code"].number, -1001);

    // Checked before the live session is used again, so that nothing it sends can be taken for the
    // tool's.
    EXPECT_TRUE(lane.sim().records().empty()) << "the tool reached the lane's reader";
    char id[40] = {};
    char api[20] = {};
    // The handle opened before the tool ran must still answer and then close with 0. This is the
    // proof that the refused open did not disturb the session.
    EXPECT_EQ(live.version(h, id, sizeof id, api, sizeof api), 0);
    EXPECT_STREQ(id, "KMT_SIMR_V1.0.0");
    EXPECT_EQ(live.close(h), 0);
}

TEST(ToolWaitCard, PrintsTheCardInTheField) {
    ToolLane lane("m1");
    const ProgramRun run = lane.tool("m1", {"wait-card", "--timeout", "2000"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.out),
              (std::vector<std::string>{"card         1 M1 card", "serial       12345678"}));
}

TEST(ToolWaitCard, EmptyFieldEndsAtTheTimeout) {
    ToolLane lane("none");
    const ProgramRun run = lane.tool("m1", {"wait-card", "--timeout", "300"});
    EXPECT_EQ(run.status, 1);
    // The whole text is compared, so an extra warning on standard error would fail the test too.
    // The limit appears in the message in milliseconds, as it was given.
    EXPECT_EQ(run.err, "tollrdr: no card in the field within 300 ms\n");
}

// The one-shot form expects 9000 as a script does: 6D00 stops it with exit
// status 1 and the status word's meaning, and the APDU after it is not sent.
TEST(ToolApdu, OneShotStopsAtAnUnexpectedStatusWordAsAScriptDoes) {
    ToolLane lane("none");
    // The test keeps its own shared pointer beside the one given to the model, so that it can ask
    // the card afterwards which commands it received. No response is set for 00B0000002, and the
    // card answers that with 6D00.
    auto card = std::make_shared<sim::ProcessorCard>(std::array<uint8_t, 4>{1, 2, 3, 4},
                                                     std::set<uint16_t>{0x3F00});
    lane.sim().model().insertCard(card);
    const ProgramRun run = lane.tool("m1", {"apdu", "00b0000002", "0084000008"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "tollrdr: status word 6D00 (instruction not supported) is not the expected 9000: "
              "stopped\n");
    EXPECT_NE(run.out.find("Received: (no data) (SW 6D00: instruction not supported)"),
              std::string::npos)
        << run.out;
    // The last command the card saw is the first APDU given, which shows that 0084000008 was never
    // sent after the stop.
    EXPECT_EQ(card->commands().back(), (Bytes{0x00, 0xB0, 0x00, 0x00, 0x02}));
}

TEST(ToolApdu, SendsEachApduToTheCard) {
    ToolLane lane("none");
    auto card = std::make_shared<sim::ProcessorCard>(std::array<uint8_t, 4>{1, 2, 3, 4},
                                                     std::set<uint16_t>{0x3F00});
    // A response belongs to this exact command. The second APDU of the run has none and gets 6D00,
    // so one run covers both a data answer and an error status.
    card->setResponse({0x00, 0x84, 0x00, 0x00, 0x08},
                      sim::ApduResponse::status(0x9000, {1, 2, 3, 4, 5, 6, 7, 8}));
    lane.sim().model().insertCard(card);
    // With --expect any, 6D00 neither stops the run nor changes its exit status. Under the default
    // of 9000 the second exchange would end it with status 1.
    const ProgramRun run =
        lane.tool("m1", {"--json", "apdu", "--expect", "any", "0084000008", "00b0000002"});
    ASSERT_EQ(run.status, 0) << run.err;
    const JsonValue j = parseJson(run.out);
    ASSERT_EQ(j["exchanges"].items.size(), 2u);
    EXPECT_EQ(j["exchanges"].items[0]["data"].string, "0102030405060708");
    EXPECT_EQ(j["exchanges"].items[0]["sw"].string, "9000");
    // The command was typed as 00b0000002 and is reported in upper-case hex.
    EXPECT_EQ(j["exchanges"].items[1]["command"].string, "00B0000002");
    EXPECT_EQ(j["exchanges"].items[1]["sw"].string, "6D00");
    EXPECT_EQ(j["exchanges"].items[1]["sw_meaning"].string, "instruction not supported");
    const auto cmds = card->commands();
    // Guards the index below: size() is unsigned, so size() - 2 would wrap round to a huge number
    // with fewer than two commands. Counting from the end leaves room for commands that came
    // before the two APDUs.
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2], (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
}

TEST(ToolSam, ResetsAndTalksToThePsam) {
    ToolLane lane("cpc");  // a PSAM in socket 2
    ProgramRun run = lane.tool("cpc", {"sam-reset", "--socket", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.out), (std::vector<std::string>{"socket       2", "reset        ok"}));
    // Header 00 A4 00 00, length 02 and data 3F00 select file 3F00. The card answers with a status
    // word and no data, which the tool prints as (no data).
    run = lane.tool("cpc", {"sam-apdu", "--socket", "2", "00A40000023F00"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Sending: 00A40000023F00\nReceived: (no data) (SW 9000)"),
              std::string::npos)
        << run.out;
    run = lane.tool("cpc", {"sam-reset", "--socket", "1"});  // empty socket
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("JT_SamReset failed: -1 无卡 (no card)"), std::string::npos) << run.err;
}

TEST(ToolDevices, LedsAndBuzzerReachTheReader) {
    ToolLane lane("none");
    // The three values go to red, green and blue in that order. Each is different, so a mix-up of
    // two lamps would show.
    ProgramRun run = lane.tool("m1", {"led", "on", "off", "flash"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lane.sim().model().led(sim::Led::Red), sim::LedState::On);
    EXPECT_EQ(lane.sim().model().led(sim::Led::Green), sim::LedState::Off);
    EXPECT_EQ(lane.sim().model().led(sim::Led::Blue), sim::LedState::Flashing);
    run = lane.tool("m1", {"beep", "--times", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lane.sim().model().beepCount(), 2);
    // The tool passes this value on and the library refuses it with -1003. That makes it a failed
    // operation with status 1, not a usage error with status 2.
    run = lane.tool("m1", {"led", "0", "on", "on"});  // an invalid red value
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("JT_LEDDisplay failed: -1003 红色灯设置错误 (red LED setting wrong)"),
              std::string::npos)
        << run.err;
}

TEST(ToolM1, WritesAndReadsABlockWithAKeyFromAFile) {
    ToolLane lane("none");
    auto card = std::make_shared<sim::M1Card>();
    // Sector 1 holds blocks 4 to 7, so these are the keys for block 5, used below.
    card->setSectorKeys(1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
                        {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5});
    // Under the transport access bits key B cannot authenticate, and the write with --key-type B
    // would be refused. The last of the four values is the one for the sector's trailer.
    card->setAccessBits(1, sim::M1Card::encodeAccessBits({0, 0, 0, 3}));  // key B is a key
    lane.sim().model().insertCard(card);
    // The last argument asks for a private file, which --key-file insists on. The content also
    // shows that a # line is skipped and that lower-case hex is taken.
    lane.writeFile("sector1.key", "# key B of sector 1\nb0b1b2b3b4b5\n", true);
    const std::string keyFile = lane.dir() + "/sector1.key";
    ProgramRun run = lane.tool("m1", {"m1-write", "--key-file", keyFile, "--key-type", "B", "5",
                                      "00112233445566778899aabbccddeeff"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Looks into the simulated card itself, so a write that was reported but not carried out would
    // fail here.
    EXPECT_EQ(card->block(5)[15], 0xFF);
    // Reads back with key A given on the command line, so both keys of the sector are used. The
    // data went in as lower-case hex and comes out in upper case.
    run = lane.tool("m1", {"--json", "m1-read", "--key", "A0A1A2A3A4A5", "5"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(parseJson(run.out)["data"].string, "00112233445566778899AABBCCDDEEFF");
}

// --key-file follows the library's rule for key files: a file others may
// read, a symbolic link or a FIFO is refused (status 1, the file and the
// reason), at once, before the reader is opened.
TEST(ToolM1, AKeyFileThatIsNotPrivateIsRefused) {
    ToolLane lane("m1");
    const std::string dir = lane.dir() + "/";
    lane.writeFile("private.key", "A0A1A2A3A4A5\n", true);
    lane.writeFile("shared.key", "A0A1A2A3A4A5\n", false);
    // The mode is set explicitly so that the umask of the test run cannot decide it.
    ASSERT_EQ(::chmod((dir + "shared.key").c_str(), 0644), 0);
    // The target is relative and resolves to private.key in the same directory, a file that is
    // accepted under its own name. The refusal is therefore due to the link alone.
    ASSERT_EQ(::symlink("private.key", (dir + "link.key").c_str()), 0);
    // Mode 0600 satisfies the permission rule, so the kind of file must be the reason. Opening a
    // FIFO for reading normally blocks until a writer comes, and a tool that did so would hang
    // here.
    ASSERT_EQ(::mkfifo((dir + "fifo.key").c_str(), 0600), 0);
    const std::pair<const char*, const char*> rows[] = {
        {"shared.key",
         "group or others may read or write it (permissions must be 0600 or stricter)"},
        {"link.key", "a symbolic link (the key file itself must be named)"},
        {"fifo.key", "not a regular file"},
    };
    for (const auto& [name, reason] : rows) {
        const ProgramRun run = lane.tool("m1", {"m1-read", "--key-file", dir + name, "4"});
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_NE(run.err.find("key file " + dir + name + " refused: " + reason), std::string::npos)
            << run.err;
    }
    // Covers all three refusals at once, and has to stand before the next run, which gets past the
    // file check and goes on to the reader.
    EXPECT_EQ(lane.sim().recordCount(), 0u);
    EXPECT_EQ(lane.tool("m1", {"m1-read", "--key-file", dir + "private.key", "4"}).status, 1)
        << "the card's own key A is another";
}

TEST(ToolM1, WrongKeyGivesTheReadersCode) {
    ToolLane lane("m1");
    const ProgramRun run = lane.tool("m1", {"m1-read", "--key", "000000000000", "4"});
    EXPECT_EQ(run.status, 1);
    // -2000 is the library's general code. The reader's own code 4, given as the last error, is
    // what tells a wrong key from other causes, so the message must carry both.
    EXPECT_NE(run.err.find("JT_ReadBlock failed: -2000 其他错误 (other error); last error 4 (the "
                           "reader's return code: authentication failed: the key does not match "
                           "the sector's)"),
              std::string::npos)
        << run.err;
}

TEST(ToolCpc, ReadsTheIdentityAndAuthenticatesBothWays) {
    ToolLane lane("cpc");
    ProgramRun run = lane.tool("cpc", {"cpc-read-mf"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("issuer       0102030405060708\napp-number   1112131415161718\n"),
              std::string::npos)
        << run.out;
    for (const char* how : {"psam", "soft"}) {
        run = lane.tool("cpc", {"--json", "cpc-auth", how});
        ASSERT_EQ(run.status, 0) << how << ": " << run.err;
        EXPECT_EQ(parseJson(run.out)["auth"].string, std::string(how) + " ok");
    }
}

TEST(ToolCpc, AuthenticationWithoutTheKeyFileFails) {
    ToolLane lane("cpc");
    // Asserted, because if the file had not been there the failure below would prove nothing about
    // removing it.
    ASSERT_EQ(::unlink((lane.dir() + "/cpckeys.ini").c_str()), 0);
    const ProgramRun run = lane.tool("cpc", {"cpc-auth", "soft"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("card_extend_auth2 failed: card result"), std::string::npos) << run.err;
}

TEST(ToolCpc, WritesAndReadsTheTraceFile) {
    ToolLane lane("cpc");
    ProgramRun run = lane.tool("cpc", {"cpc-write", "trace", "--offset", "16", "A1A2A3A4"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The write covered offsets 16 to 19. Reading 8 bytes from 14 covers 14 to 21, so two
    // untouched zero bytes must appear on each side of A1A2A3A4. An offset that is off by one
    // would shift the data.
    run = lane.tool("cpc", {"--json", "cpc-read", "trace", "--offset", "14", "--length", "8"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(parseJson(run.out)["data"].string, "0000A1A2A3A40000");
}

TEST(ToolDemo, BothVariantsOnTheirOwnSimulator) {
    for (const char* variant : {"m1", "cpc"}) {
        // No lane is built here: demo brings its own simulator.
        const ProgramRun run =
            runProgram(TOLLRDR_TOOL_PROGRAM, {"--variant", variant, "--json", "demo"});
        ASSERT_EQ(run.status, 0) << variant << ": " << run.err << run.out;
        const JsonValue j = parseJson(run.out);
        EXPECT_TRUE(j["ok"].boolean);
        for (const auto& step : j["steps"].items) {
            EXPECT_TRUE(step["ok"].boolean) << step["step"].string << ": " << step["result"].string;
        }
        // The close is the last step, so a demo that ended early would fail here even if the steps
        // it did list were all ok.
        EXPECT_EQ(j["steps"].items.back()["step"].string, "JT_CloseReader");
    }
}

// Usage: every command has help, bad input is refused with status 2.
struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    // Also selects the stream that is searched: standard output for 0, standard error for any
    // other value.
    int status;
    std::string expected;  // in standard output (status 0) or error
};

class ToolUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ToolUsage, Answers) {
    const UsageCase& c = GetParam();
    // No simulator stands behind these runs, so a case belongs in the table only if the tool can
    // answer it without a reader.
    const ProgramRun run = runProgram(TOLLRDR_TOOL_PROGRAM, c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string& text = c.status == 0 ? run.out : run.err;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
}

std::vector<UsageCase> usageCases() {
    // Bad arguments give 2, while a file or library that cannot be read gives 1. The limits are
    // tried just past their edge: 512 hex digits are 256 bytes, one over 255; offset 32700 plus
    // 100 bytes ends at 32799, and two bytes from 32767 end at 32768, both past 32767.
    std::vector<UsageCase> cases = {
        {"NoCommand", {}, 2, "Usage: tollrdr [options] COMMAND"},
        {"Help", {"--help"}, 0, "  m1-write [--key HEX | --keys FILE | --key-file FILE]"},
        {"UnknownCommand", {"frobnicate"}, 2, "tollrdr: unknown command frobnicate"},
        {"UnknownOption", {"info", "--speed", "9"}, 2, "unknown option --speed for info"},
        {"BadVariant", {"--variant", "m2", "info"}, 2, "--variant is m1 or cpc, not m2"},
        {"BadKey", {"m1-read", "--key", "12", "4"}, 2, "an M1 key is 12 hex digits"},
        {"BadBlock", {"m1-read", "300"}, 2, "bad block number: 300"},
        {"MissingKeyFile",
         {"m1-read", "--key-file", "/nonexistent/sector.key", "4"},
         1,
         "cannot read the key file /nonexistent/sector.key"},
        {"CpcReadPast32767",
         {"--variant", "cpc", "cpc-read", "trace", "--offset", "32700", "--length", "100"},
         2,
         "--offset plus the length passes the last offset 32767"},
        {"CpcWriteOverOneCommand",
         {"--variant", "cpc", "cpc-write", "ex", std::string(512, '0')},
         2,
         "a pass-card write is at most 255 bytes"},
        {"CpcWritePast32767",
         {"--variant", "cpc", "cpc-write", "ex", "--offset", "32767", "0000"},
         2,
         "--offset plus the length passes the last offset 32767"},
        {"MissingLibrary", {"--lib", "/nonexistent/lib.so", "info"}, 1, "cannot load the library"},
        {"TraceMissingFile",
         {"trace", "decode", "/nonexistent/trace"},
         1,
         "cannot read the trace file"},
        {"ExtraArgument", {"wait-card", "5000"}, 2, "unexpected argument 5000"},
        {"ScriptAndApdus", {"apdu", "--script", "x", "00A4"}, 2, "not both"},
        {"BadExpect", {"apdu", "--script", "x", "--expect", "90"}, 2, "bad --expect 90"},
    };
    // Adds a help case for each command named here. A new command needs its name in this list to
    // be covered.
    for (const char* c :
         {"info",    "wait-card", "apdu",        "sam-reset", "sam-apdu", "led",       "beep",
          "m1-read", "m1-write",  "cpc-read-mf", "cpc-auth",  "cpc-read", "cpc-write", "trace",
          "demo",    "doctor",    "ports",       "monitor",   "m1-dump",  "m1-restore"}) {
        cases.push_back({std::string("Help_") + c,
                         {c, "--help"},
                         0,
                         std::string("Usage: tollrdr [options] ") + c});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Tool, ToolUsage, ::testing::ValuesIn(usageCases()), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n) {
        // GoogleTest allows letters, digits and underscores in these names, so Help_wait-card
        // becomes Help_wait_card. Names must still be unique after this. The cast is needed
        // because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
});

}  // namespace
}  // namespace tollrdr::tooltest

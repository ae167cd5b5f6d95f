// How the tool behaves as a command-line program, against the simulator:
// a signal closes the card and the reader before it exits; --json gives one
// object for every ending; a failure gives the raw code in words and the
// reason the library wrote into its trace; -v and -vv show the trace without
// touching tolvcomm.ini; key files follow the library's rule.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "tollrdr_sim/reader_model.h"
#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

// The upper bound for the waits on the tool and on the simulator's records. It only limits a
// hanging test, since the waits end as soon as their condition is met.
constexpr std::chrono::seconds kDeadline{20};

// ---- signals ----

struct SignalCase {
    // Serves three purposes: the test's name, the signal named in the message on standard error,
    // and the "interrupted" field of the JSON object.
    std::string name;
    int signal;
    int status;
};

class ToolSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ToolSignal, DuringWaitCardClosesTheReaderFirst) {
    const SignalCase& c = GetParam();
    ToolLane lane("none");
    // start() leaves the tool running, so the test can signal it in the middle of its wait. Even
    // counted in milliseconds, the timeout of 60000 is three times kDeadline, so the command
    // cannot end by itself within the test's limit.
    auto p = lane.start("m1", {"--json", "wait-card", "--timeout", "60000", "--interval", "20"});
    // The reader is open and polled: open-reader, then open-card requests.
    ASSERT_TRUE(lane.sim().waitForRecords(4, kDeadline)) << p->out();
    // Without this check, the closed reader found at the end could be one that was never opened.
    ASSERT_TRUE(lane.sim().model().isOpen());
    p->signal(c.signal);
    // The tool's exit is awaited before the simulator is examined, so its last request has been
    // sent by then.
    const ProgramRun run = p->wait(kDeadline);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, "tollrdr: interrupted by " + c.name + ": card and reader closed\n");
    const JsonValue j = parseJson(run.out);
    EXPECT_FALSE(j["ok"].boolean);
    EXPECT_EQ(j["interrupted"].string, c.name);
    EXPECT_EQ(j["exit_status"].number, c.status);
    // What the simulated reader saw last: the close-reader request.
    EXPECT_FALSE(lane.sim().model().isOpen());
    EXPECT_EQ(lane.sim().records().back().bytes, (sim::Bytes{0x08}));
}

// The statuses follow the shell's convention of 128 plus the signal number: 128 + 2 = 130 for
// SIGINT and 128 + 15 = 143 for SIGTERM.
INSTANTIATE_TEST_SUITE_P(Tool, ToolSignal,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT, 130},
                                           SignalCase{"SIGTERM", SIGTERM, 143}),
                         [](const auto& info) { return info.param.name; });

// ---- --json on every ending ----

struct Ending {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string field;  // a field the object has, and its text (prefix)
    std::string text;
};

class ToolJsonEnding : public ::testing::TestWithParam<Ending> {};

// These endings come before any reader is needed, so the tool runs without a simulated lane. The
// expected flags derive from the status: 0 is success, 1 a failure and 2 a usage error.
TEST_P(ToolJsonEnding, WritesOneObject) {
    const Ending& c = GetParam();
    const ProgramRun run = runProgram(TOLLRDR_TOOL_PROGRAM, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // An ASSERT, because parsing makes sense only if standard output is a single line.
    ASSERT_EQ(lines(run.out).size(), 1u) << run.out;
    const JsonValue j = parseJson(run.out);
    EXPECT_EQ(j["ok"].boolean, c.status == 0);
    EXPECT_EQ(j["exit_status"].number, c.status);
    EXPECT_EQ(j["usage_error"].boolean, c.status == 2);
    // rfind with position 0 looks only at the start, so it gives 0 exactly when the field begins
    // with the text. "tollrdr " thus matches whatever version follows.
    EXPECT_EQ(j[c.field].string.rfind(c.text, 0), 0u) << run.out;
}

// The "info --json" row puts the option after the command, where the other rows put it in front,
// so both positions are covered.
INSTANTIATE_TEST_SUITE_P(
    Tool, ToolJsonEnding,
    ::testing::Values(
        Ending{
            "UnknownCommand", {"--json", "frobnicate"}, 2, "error", "unknown command frobnicate"},
        Ending{"UnknownOption",
               {"info", "--json", "--speed", "9"},
               2,
               "error",
               "unknown option --speed for info"},
        Ending{"ExtraArgument",
               {"--json", "info", "now"},
               2,
               "error",
               "unexpected argument now (usage: tollrdr info)"},
        Ending{"MissingArgument", {"--json", "m1-read"}, 2, "error", "missing argument"},
        Ending{"BadVariant",
               {"--json", "--variant", "m2", "info"},
               2,
               "error",
               "--variant is m1 or cpc, not m2"},
        Ending{"LibraryThatDoesNotLoad",
               {"--json", "--lib", "/nonexistent/lib.so", "info"},
               1,
               "error",
               "cannot load the library: /nonexistent/lib.so"},
        Ending{"FileThatCannotBeRead",
               {"--json", "trace", "decode", "/nonexistent/trace"},
               1,
               "error",
               "cannot read the trace file /nonexistent/trace"},
        Ending{"Version", {"--json", "--version"}, 0, "version", "tollrdr "},
        Ending{"Help", {"--json", "--help"}, 0, "help", "Usage: tollrdr [options] COMMAND"},
        Ending{"CommandHelp",
               {"--json", "doctor", "--help"},
               0,
               "help",
               "Usage: tollrdr [options] doctor"}),
    [](const auto& info) { return info.param.name; });

TEST(ToolJson, OneKeyStyleAndTheNumbersOfAFailure) {
    ToolLane lane("m1");
    ProgramRun run = lane.tool("m1", {"--json", "m1-read", "--key", "000000000000", "4"});
    EXPECT_EQ(run.status, 1);
    JsonValue j = parseJson(run.out);
    EXPECT_EQ(j["step"].string, "JT_ReadBlock");
    EXPECT_EQ(j["code"].number, -2000);
    // The code -2000 is the same for this failure and for the silent reader below; the last error,
    // 4 here and null there, tells them apart.
    EXPECT_EQ(j["last_error"].number, 4);
    EXPECT_EQ(
        j["error"].string,
        "JT_ReadBlock failed: -2000 其他错误 (other error); last error 4 (the reader's return "
        "code: authentication failed: the key does not match the sector's)");
    // A reader that is not there: no handle, so no last error to give.
    lane.sim().setSilent(true);
    run = lane.tool("m1", {"--json", "info"});
    j = parseJson(run.out);
    EXPECT_EQ(j["code"].number, -2000);
    // Checks the kind and not a number, because a 0 here would look like an actual reader code.
    EXPECT_EQ(j["last_error"].kind, JsonValue::Kind::Null);
    // Field names become snake_case keys.
    ToolLane cpc("cpc");
    run = cpc.tool("cpc", {"--json", "cpc-read-mf"});
    ASSERT_EQ(run.status, 0) << run.err;
    j = parseJson(run.out);
    EXPECT_EQ(j["app_number"].string, "1112131415161718");
    // Looks at each top-level key for a hyphen, a space or a capital letter. Nested objects are
    // not visited.
    for (const auto& [key, value] : j.fields) {
        EXPECT_EQ(key.find_first_of("- ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << key;
    }
}

// ---- the library's reasons, and its trace shown ----

TEST(ToolReasons, TheLibrarysReasonForARefusedKeyFile) {
    // Level 0 is a user without a trace and level 1 a user with one; the reason must reach the
    // tool's output in both cases.
    for (int userLevel : {0, 1}) {
        ToolLane lane("cpc", userLevel);
        const std::string ini = lane.readFile("tolvcomm.ini");
        // Mode 0644 lets group and others read the key file, which is enough for the library to
        // refuse it.
        ASSERT_EQ(::chmod((lane.dir() + "/cpckeys.ini").c_str(), 0644), 0);
        const ProgramRun run = lane.tool("cpc", {"--json", "cpc-auth", "soft"});
        EXPECT_EQ(run.status, 1);
        const std::string reason =
            "key file ./cpckeys.ini refused: group or others may read or write it";
        EXPECT_NE(run.err.find("card_extend_auth2 failed: card result -1 (failed); the library "
                               "says: " +
                               reason),
                  std::string::npos)
            << run.err;
        const JsonValue j = parseJson(run.out);
        ASSERT_EQ(j["reasons"].items.size(), 1u) << run.out;
        // Only the beginning is compared, since the library's sentence may continue after this
        // text.
        EXPECT_EQ(j["reasons"].items[0].string.rfind(reason, 0), 0u);
        // The user's files are as they were; a trace the user switched on
        // got the session.
        EXPECT_EQ(lane.readFile("tolvcomm.ini"), ini);
        const bool traced = lane.readFile("trace.log").find(reason) != std::string::npos;
        EXPECT_EQ(traced, userLevel > 0);
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(lane.dir()))
            files.push_back(e.path().filename());
        // Two files are the configuration and the keys; the third is the user's trace.log. Any
        // temporary file left in the lane directory would raise the count.
        EXPECT_EQ(files.size(), userLevel > 0 ? 3u : 2u);
    }
}

TEST(ToolVerbose, ShowsTheTraceOnStandardError) {
    ToolLane lane("none");
    // The run without -v provides the standard output that both verbose runs must reproduce
    // exactly.
    const ProgramRun plain = lane.tool("m1", {"info"});
    ASSERT_EQ(plain.status, 0);
    for (const char* v : {"-v", "-vv"}) {
        const ProgramRun run = lane.tool("m1", {v, "info"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, plain.out);  // standard output is the same
        EXPECT_NE(run.err.find("  ..  Handle 1 : JT_OpenReader COM1\n"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("  ..  Handle 1 : JT_CloseReader\n"), std::string::npos);
        // Comparing "found" with this flag tests both directions: the frame lines must appear with
        // -vv and must be absent with -v.
        const bool frames = std::string(v) == "-vv";
        EXPECT_EQ(run.err.find("  ->  OpenReader time=0\n") != std::string::npos, frames)
            << run.err;
        EXPECT_EQ(run.err.find("  <-  ReaderInfo rc=0 ok") != std::string::npos, frames);
        EXPECT_EQ(run.err.find("  ~>  reset request\n") != std::string::npos, frames);
    }
    EXPECT_EQ(lane.readFile("tolvcomm.ini").find("LOGGING"), std::string::npos);
}

TEST(ToolVerbose, TraceConfiguredAtALowerLevelIsLeftAlone) {
    ToolLane lane("none", 1);
    const ProgramRun run = lane.tool("m1", {"-vv", "info"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("  ->  OpenReader time=0\n"), std::string::npos) << run.err;
    // access() gives -1 when the file does not exist: the more detailed session was not written
    // into the trace the user configured at level 1.
    EXPECT_EQ(::access((lane.dir() + "/trace.log").c_str(), F_OK), -1);
    // At the level it asks for, the configured trace is the one used.
    ASSERT_EQ(lane.tool("m1", {"-v", "info"}).status, 0);
    EXPECT_NE(lane.readFile("trace.log").find("Handle 1 : JT_OpenReader COM1"), std::string::npos);
}

// ---- key files ----

struct KeyFileCase {
    std::string name;
    // Creates the key file at the given path with the property under test, so each row brings its
    // own setup.
    std::function<void(const std::string& path)> make;
    std::string reason;
};

class ToolKeyFile : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(ToolKeyFile, IsRefusedBeforeAnythingIsSent) {
    const KeyFileCase& c = GetParam();
    // The comparison relies on the exact name of the row below; renaming one without the other
    // would run the case without the rights it needs.
    if (c.name == "OwnedByAnotherUser" && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    ToolLane lane("m1");
    const std::string path = lane.dir() + "/sector1.key";
    c.make(path);
    const ProgramRun run = lane.tool("m1", {"m1-read", "--key-file", path, "4"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tollrdr: key file " + path + " refused: " + c.reason + "\n");
    // No recorded request means the refusal came before the reader was contacted at all.
    EXPECT_EQ(lane.sim().recordCount(), 0u);
}

// fopen creates the file with permissions reduced by the umask, which could strip the group write
// bit of 0620. The chmod afterwards sets the exact mode whatever the umask is.
void writeKey(const std::string& path, mode_t mode) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("FFFFFFFFFFFF\n", f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
}

// (A file others may read, a symbolic link and a FIFO: ToolM1 in
// tool_commands_test.cpp.)
INSTANTIATE_TEST_SUITE_P(
    Tool, ToolKeyFile,
    ::testing::Values(
        KeyFileCase{"GroupMayWrite", [](const std::string& p) { writeKey(p, 0620); },
                    "group or others may read or write it (permissions must be 0600 or stricter)"},
        KeyFileCase{"OwnedByAnotherUser",
                    [](const std::string& p) {
                        // Mode 0600 satisfies the permission rule, which leaves the owner as the
                        // only reason to refuse. A failing chown is just printed here; the
                        // expectations of the test then fail.
                        writeKey(p, 0600);
                        if (::chown(p.c_str(), 65534, 65534) != 0) std::perror("chown");
                    },
                    "owned by another user (uid 65534; the owner must be the user the program "
                    "runs as, or root)"}),
    [](const auto& info) { return info.param.name; });

// The counterpart of the refusals: the same contents with mode 0600, owned by the user running the
// test, are accepted.
TEST(ToolKeyFile, PrivateFileIsRead) {
    ToolLane lane("m1");
    const std::string path = lane.dir() + "/sector1.key";
    writeKey(path, 0600);
    const ProgramRun run = lane.tool("m1", {"m1-read", "--key-file", path, "4"});
    EXPECT_EQ(run.status, 0) << run.err;
}

// ---- demo ----

TEST(ToolDemo, SaysWhenItRunsOnTheBuiltInSimulator) {
    // Without a lane the demo brings its own simulator. The terminal's number varies, so the
    // comparison stops after /dev/pts/.
    ProgramRun run = runProgram(TOLLRDR_TOOL_PROGRAM, {"demo"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string first = lines(run.out).front();
    EXPECT_EQ(first.rfind("== M1 lane transaction on COM1 of the built-in simulator (/dev/pts/", 0),
              0u)
        << first;
    EXPECT_NE(first.find("): no reader is used, library "), std::string::npos) << first;
    ToolLane lane("m1");
    run = lane.tool("m1", {"--json", "demo"});
    ASSERT_EQ(run.status, 0) << run.err;
    // With a lane configured the demo uses that one, and the flag must say so.
    EXPECT_FALSE(parseJson(run.out)["built_in_simulator"].boolean);
}

}  // namespace
}  // namespace tollrdr::tooltest

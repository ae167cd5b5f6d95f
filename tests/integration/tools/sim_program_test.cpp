// The tollrdr-sim program as test scripts run it: in the background, with
// its files in a lane directory, driven by "tollrdr-sim ctl" and by the
// tollrdr tool. What it leaves behind, what it refuses, what it reads back
// and what a seed makes repeatable.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, not as an error, so a test that compares
// with non-empty text also notices a missing file.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in a directory.
std::set<std::string> names(const std::string& dir) {
    // The set sorts the names, so comparisons do not depend on the order in which the directory
    // lists them. Comparing the whole set also makes an unexpected extra file fail the test.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A scratch directory, removed with everything in it.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/tollrdr-simprog-XXXXXX";
        if (::mkdtemp(t) == nullptr) throw std::runtime_error("mkdtemp");
        path = t;
    }
    // The error_code form of remove_all reports failure without throwing, which a destructor must
    // not do. Tests declare the directory before the simulator that uses it; destruction runs in
    // reverse, so the simulator has ended before its files are removed.
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // The slash binds tighter than +, so an expression such as "exists: " + d / "ctl" + "\n"
    // builds the path first and needs no parentheses.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

ProgramRun ctl(const std::vector<std::string>& args) {
    std::vector<std::string> all{"ctl"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(TOLLRDR_SIM_PROGRAM, all);
}

// A simulator started with --background, stopped and waited for at the end.
class BackgroundSim {
public:
    // `pidFile` is added to the arguments.
    BackgroundSim(std::vector<std::string> args, const std::string& pidFile) {
        args.insert(args.end(), {"--background", "--pid-file", pidFile});
        // This returns when the start command exits, while a successfully started simulator goes
        // on running by itself. Its output and status stay in `started`, which the refusal tests
        // inspect.
        started = runProgram(TOLLRDR_SIM_PROGRAM, args);
        // On a refused start pid_ stays 0 and pidFd_ stays -1, so ok() is false and the destructor
        // has nothing to kill or close.
        if (started.status != 0) return;
        std::istringstream line(started.out);
        std::string word;
        // From "ready /dev/pts/4 control /tmp/x/ctl" this takes "ready" and "/dev/pts/4"; the rest
        // of the line is left unread.
        line >> word >> pty;
        if (word != "ready") return;
        // The start command has already returned, so the pid file must be complete by the time
        // "ready" is printed. If it cannot be read, pid_ remains 0 and ok() reports the failure.
        std::ifstream(pidFile) >> pid_;
        // A descriptor that becomes readable when the process ends, also for
        // a process that is not our child.
        if (pid_ > 0) pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    // Covers tests that return early from a failed assertion: a simulator still alive is killed
    // and waited for. After a successful stop() ended_ is set, so no signal goes to a process id
    // the system may have given to something else.
    ~BackgroundSim() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            waitForExit(5s);
        }
        // Closed last, because waitForExit() polls this descriptor.
        if (pidFd_ >= 0) ::close(pidFd_);
    }
    // A copy would own the same process and descriptor, and both destructors would kill and close
    // them.
    BackgroundSim(const BackgroundSim&) = delete;
    BackgroundSim& operator=(const BackgroundSim&) = delete;

    bool ok() const { return started.status == 0 && pid_ > 0 && pidFd_ >= 0; }
    pid_t pid() const { return pid_; }
    // Signal 0 sends nothing and only asks whether the process exists. The pid_ > 0 test has to
    // come first, because kill() with 0 addresses the caller's own process group. ended_ covers a
    // process that has finished but still has an entry in the process table.
    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !ended_; }

    // Waits until the process has ended.
    bool waitForExit(std::chrono::milliseconds timeout) {
        pollfd p{pidFd_, POLLIN, 0};
        // poll gives 1 once the process has ended, 0 on a timeout and -1 on an error, so only 1
        // counts. Without the descriptor check a missing descriptor would cost the full timeout,
        // since poll ignores negative ones.
        ended_ = pidFd_ >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
        return ended_;
    }
    // Call this only after ok() has held: pid_ must be a real process id. True means that the
    // signal was delivered and the process ended within the timeout.
    bool stop(int signal, std::chrono::milliseconds timeout = 5s) {
        return ::kill(pid_, signal) == 0 && waitForExit(timeout);
    }

    ProgramRun started;
    // The terminal's full path, such as /dev/pts/4; empty when the start failed.
    std::string pty;

private:
    pid_t pid_ = 0;
    int pidFd_ = -1;
    bool ended_ = false;
};

// ---- what it leaves behind ----

struct EndRow {
    const char* name;
    int signal;  // 0: the quit command
};
// GoogleTest finds this by argument type and prints the row's name in messages instead of the
// bytes of the struct.
void PrintTo(const EndRow& row, std::ostream* os) { *os << row.name; }

class SimulatorEnds : public ::testing::TestWithParam<EndRow> {};

// No stale pty name stays for another program to reach: the lane files, the
// pid file and the socket go; the session record stays.
TEST_P(SimulatorEnds, RemovesTheFilesItWrote) {
    ScratchDir d;
    BackgroundSim s({"--card", "cpc", "--ini-dir", d.path, "--write-keys", "--control", d / "ctl",
                     "--record", d / "session.rec"},
                    d / "sim.pid");
    ASSERT_TRUE(s.ok()) << s.started.err;
    EXPECT_EQ(s.started.out, "ready " + s.pty + " control " + d / "ctl" + "\n");
    // (.tollrdr-sim lists the lane files for a simulator that takes over.)
    EXPECT_EQ(names(d.path), (std::set<std::string>{"tolvcomm.ini", "cpckeys.ini", "sim.pid", "ctl",
                                                    "ctl.lock", "session.rec", ".tollrdr-sim"}));
    EXPECT_EQ(readText(d / "tolvcomm.ini"), "[COMMS]\nCOM1=" + s.pty.substr(5) + ":115200\n");
    if (GetParam().signal == 0) {
        EXPECT_EQ(ctl({d / "ctl", "quit"}).out, "ok stopping\n");
        EXPECT_TRUE(s.waitForExit(5s));
    } else {
        EXPECT_TRUE(s.stop(GetParam().signal));
    }
    EXPECT_EQ(names(d.path), std::set<std::string>{"session.rec"});
}

// The generator turns each row's name into the end of the test's name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(SimulatorProgram, SimulatorEnds,
                         ::testing::Values(EndRow{"Sigterm", SIGTERM}, EndRow{"Sigint", SIGINT},
                                           EndRow{"Sighup", SIGHUP}, EndRow{"Quit", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatorProgram, KeepsAConfigurationItDidNotWriteUnlessForced) {
    ScratchDir d;
    const std::string mine = "[COMMS]\nCOM1=ttyUSB0:38400\n";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the simulator looks for it.
    std::ofstream(d / "tolvcomm.ini") << mine;
    {
        // The control socket and pid file are requested too, so that the directory listing below
        // can show that a refused start leaves neither behind.
        BackgroundSim refused({"--ini-dir", d.path, "--control", d / "ctl"}, d / "sim.pid");
        EXPECT_EQ(refused.started.status, 1);
        EXPECT_EQ(refused.started.err, "tollrdr-sim: " + d / "tolvcomm.ini" +
                                           " exists; tollrdr-sim replaces it only with --force\n");
    }
    EXPECT_EQ(readText(d / "tolvcomm.ini"), mine);
    EXPECT_EQ(names(d.path), std::set<std::string>{"tolvcomm.ini"});  // nothing else left

    BackgroundSim forced({"--ini-dir", d.path, "--force"}, d / "sim.pid");
    ASSERT_TRUE(forced.ok()) << forced.started.err;
    EXPECT_EQ(readText(d / "tolvcomm.ini"), "[COMMS]\nCOM1=" + forced.pty.substr(5) + ":115200\n");
    EXPECT_TRUE(forced.stop(SIGTERM));
    // Once forced, the simulator treats the configuration as its own and removes it on exit; the
    // replaced text is not put back.
    EXPECT_TRUE(names(d.path).empty());
}

// ---- what it refuses ----

struct SecondRow {
    const char* name;
    std::vector<std::string> args;  // @ stands for the lane directory
    std::string error;              // and # for the first simulator's process id
};
void PrintTo(const SecondRow& row, std::ostream* os) { *os << row.name; }

class SecondSimulator : public ::testing::TestWithParam<SecondRow> {};

// Replaces every @ and then every #: with directory /tmp/x and pid 42, "(pid #) holds the pid file
// @/sim.pid" becomes "(pid 42) holds the pid file /tmp/x/sim.pid". The directory must contain
// neither character, or the loops would keep finding what they just inserted. The default pid
// serves the argument lists, which contain no #.
std::string expand(std::string text, const std::string& dir, pid_t pid = 0) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
    for (size_t at; (at = text.find('#')) != std::string::npos;) {
        text.replace(at, 1, std::to_string(pid));
    }
    return text;
}

// The second one changes nothing of the first, which goes on serving.
TEST_P(SecondSimulator, RefusesToStartOnTheFirstOnesFiles) {
    ScratchDir d;
    ScratchDir other;
    BackgroundSim first({"--card", "m1", "--ini-dir", d.path, "--control", d / "ctl"},
                        d / "sim.pid");
    ASSERT_TRUE(first.ok()) << first.started.err;
    const std::string ini = readText(d / "tolvcomm.ini");

    std::vector<std::string> args;
    for (const auto& a : GetParam().args) args.push_back(expand(a, d.path));
    args.insert(args.end(), {"--background"});
    // Run directly and not through BackgroundSim, which would add a --pid-file of its own. This
    // way each row shares exactly one thing with the first simulator.
    const ProgramRun second = runProgram(TOLLRDR_SIM_PROGRAM, args);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "tollrdr-sim: " + expand(GetParam().error, d.path, first.pid()) + "\n");
    EXPECT_EQ(readText(d / "tolvcomm.ini"), ini);
    EXPECT_EQ(readText(d / "sim.pid"), std::to_string(first.pid()) + "\n");
    // Asking over the socket shows that the first simulator still answers, which the existence of
    // its process alone would not.
    const ProgramRun status = ctl({d / "ctl", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(first.running());
}

// The first row passes --force to show that it replaces a leftover configuration but does not
// override a simulator that is still running.
INSTANTIATE_TEST_SUITE_P(
    SimulatorProgram, SecondSimulator,
    ::testing::Values(SecondRow{"SameIniDirectory",
                                {"--ini-dir", "@", "--force"},
                                "another simulator is serving the ini directory @"},
                      SecondRow{"SamePidFile",
                                {"--pid-file", "@/sim.pid"},
                                "another simulator (pid #) holds the pid file @/sim.pid"},
                      SecondRow{"SameControlSocket",
                                {"--control", "@/ctl"},
                                "another simulator (pid #) serves the control socket @/ctl"}),
    [](const auto& info) { return std::string(info.param.name); });

// A simulator killed outright leaves its pid file and socket; the next one
// takes them over.
TEST(SimulatorProgram, TakesOverThePidFileAndSocketOfAKilledSimulator) {
    ScratchDir d;
    {
        BackgroundSim killed({"--control", d / "ctl"}, d / "sim.pid");
        ASSERT_TRUE(killed.ok()) << killed.started.err;
        // SIGKILL cannot be caught, so the simulator gets no chance to remove its files.
        EXPECT_TRUE(killed.stop(SIGKILL));
    }
    EXPECT_EQ(names(d.path), (std::set<std::string>{"sim.pid", "ctl", "ctl.lock"}));
    BackgroundSim next({"--control", d / "ctl"}, d / "sim.pid");
    ASSERT_TRUE(next.ok()) << next.started.err;
    EXPECT_EQ(readText(d / "sim.pid"), std::to_string(next.pid()) + "\n");
    EXPECT_EQ(ctl({d / "ctl", "status"}).status, 0);
    EXPECT_TRUE(next.stop(SIGTERM));
    // The successor cleans up everything it took over, including the lock file the killed
    // simulator left.
    EXPECT_TRUE(names(d.path).empty());
}

// The lane files of a simulator killed outright are taken over by the next
// one on the same ini directory: no --force needed, a note says so, and a
// file the user put there is never touched.
TEST(SimulatorProgram, TakesOverTheLaneFilesOfAKilledSimulator) {
    ScratchDir d;
    ScratchDir lane;
    std::ofstream(lane / "cardtune.ini") << "[CONFIGURATION]\nVERSION=1\n";
    {
        BackgroundSim killed({"--ini-dir", lane.path, "--card", "cpc", "--write-keys"},
                             d / "sim.pid");
        ASSERT_TRUE(killed.ok()) << killed.started.err;
        EXPECT_TRUE(killed.stop(SIGKILL));
    }
    EXPECT_EQ(names(lane.path), (std::set<std::string>{"tolvcomm.ini", "cpckeys.ini",
                                                       "cardtune.ini", ".tollrdr-sim"}));
    BackgroundSim next({"--ini-dir", lane.path}, d / "sim.pid");
    ASSERT_TRUE(next.ok()) << next.started.err;
    EXPECT_NE(next.started.err.find("tollrdr-sim: note: took over " + lane.path +
                                    " from a simulator that did not end (pid "),
              std::string::npos)
        << next.started.err;
    EXPECT_NE(next.started.err.find("removed tolvcomm.ini, cpckeys.ini"), std::string::npos)
        << next.started.err;
    EXPECT_NE(readText(lane / "tolvcomm.ini").find(next.pty.substr(5)), std::string::npos);
    EXPECT_TRUE(next.stop(SIGTERM));
    EXPECT_EQ(names(lane.path), std::set<std::string>{"cardtune.ini"});
}

// A tolvcomm.ini of the user's (no record names it) still needs --force.
TEST(SimulatorProgram, AUsersLaneFileStillNeedsForce) {
    ScratchDir d;
    ScratchDir lane;
    std::ofstream(lane / "tolvcomm.ini") << "[COMMS]\nCOM1=ttyUSB0:115200\n";
    BackgroundSim s({"--ini-dir", lane.path}, d / "sim.pid");
    EXPECT_EQ(s.started.status, 1);
    EXPECT_NE(s.started.err.find("only with --force"), std::string::npos) << s.started.err;
    EXPECT_EQ(readText(lane / "tolvcomm.ini"), "[COMMS]\nCOM1=ttyUSB0:115200\n");
}

TEST(SimulatorProgram, RefusesAControlPathThatIsNoSocket) {
    ScratchDir d;
    std::ofstream(d / "ctl") << "precious\n";
    BackgroundSim s({"--control", d / "ctl"}, d / "sim.pid");
    EXPECT_EQ(s.started.status, 1);
    EXPECT_EQ(s.started.err, "tollrdr-sim: " + d / "ctl" + " exists and is not a socket\n");
    // The user's file must survive unchanged: only a leftover socket may be replaced, as the test
    // above shows.
    EXPECT_EQ(readText(d / "ctl"), "precious\n");
}

// ---- the control client and read-back ----

TEST(SimulatorProgram, CtlSendsOneCommandAndExitsByTheAnswer) {
    ScratchDir d;
    BackgroundSim s({"--card", "m1-1k", "--control", d / "ctl"}, d / "sim.pid");
    ASSERT_TRUE(s.ok()) << s.started.err;
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // Status 0 goes with an "ok" answer, 1 with an "error" answer or a failed connection, and 2
    // with arguments ctl rejects itself. A 1K card has 1024 / 16 = 64 blocks, so 63 is the last
    // and 64 is refused. The argument with a line break is rejected, so one call cannot carry two
    // commands.
    const Row rows[] = {
        {{d / "ctl", "cards"}, 0, "ok card*\n"},
        {{d / "ctl", "insert", "ghost"}, 1, "error no card named ghost (cards lists them)\n"},
        {{d / "ctl", "block", "1"}, 0, "ok block 1 00000000000000000000000000000000\n"},
        {{d / "ctl", "block", "64"}, 1, "error block 64 is beyond this 1K card (blocks 0 to 63)\n"},
        {{d / "ctl", "block", "x"}, 1, "error N is a block number\n"},
        {{d / "ctl", "file", "EF01"}, 1, "error no pass card in the field\n"},
        {{d / "ctl"}, 2, ""},
        {{}, 2, ""},
        {{d / "ctl", "remove\ninsert card"}, 2, ""},
        {{d / "no-such-socket", "status"}, 1, ""},
    };
    for (const Row& r : rows) {
        const ProgramRun run = ctl(r.args);
        // The label for failure messages; back() on the empty argument list would be undefined.
        const std::string what = r.args.empty() ? "(none)" : r.args.back();
        EXPECT_EQ(run.status, r.status) << what << ": " << run.err;
        EXPECT_EQ(run.out, r.out) << what;
        if (r.status != 0) {
            // Standard error is empty exactly when the simulator answered with an error, since
            // that answer is on standard output. For "insert ghost" both sides are true; for the
            // missing socket and the status 2 rows both are false, so a message is required.
            EXPECT_EQ(run.err.empty(), r.status == 1 && !r.out.empty()) << what;
        }
    }
    EXPECT_NE(ctl({d / "no-such-socket", "status"}).err.find("cannot connect"), std::string::npos);
}

// A lane test writes through the library and reads the card back.
TEST(SimulatorProgram, ReadsBackWhatTheLaneWrote) {
    ScratchDir d;
    {
        BackgroundSim m1({"--card", "m1", "--ini-dir", d.path, "--control", d / "ctl"},
                         d / "sim.pid");
        ASSERT_TRUE(m1.ok()) << m1.started.err;
        // The tool is given no device name: it gets the terminal from the tolvcomm.ini the
        // simulator wrote into this directory.
        const ProgramRun write = runProgram(
            TOLLRDR_TOOL_PROGRAM, {"--variant", "m1", "--config-dir", d.path, "m1-write", "--key",
                                   "FFFFFFFFFFFF", "5", "00112233445566778899aabbccddeeff"});
        ASSERT_EQ(write.status, 0) << write.err;
        EXPECT_EQ(ctl({d / "ctl", "block", "5"}).out,
                  "ok block 5 00112233445566778899AABBCCDDEEFF\n");
        // The stored trailer, keys included; block 0 with the serial 12345678.
        EXPECT_EQ(ctl({d / "ctl", "block", "7"}).out,
                  "ok block 7 FFFFFFFFFFFFFF078069FFFFFFFFFFFF\n");
        // "ok block 0 " has 11 characters and 16 hex digits follow, so 27 characters cover the
        // first eight bytes. The fifth, 08, is the XOR of the serial bytes 12, 34, 56 and 78.
        EXPECT_EQ(ctl({d / "ctl", "block", "0"}).out.substr(0, 27), "ok block 0 1234567808180200");
        // The simulator must be gone before the next one starts, which would otherwise be refused
        // the same directory, pid file and socket.
        EXPECT_TRUE(m1.stop(SIGTERM));
    }
    BackgroundSim cpc(
        {"--card", "cpc", "--ini-dir", d.path, "--write-keys", "--control", d / "ctl"},
        d / "sim.pid");
    ASSERT_TRUE(cpc.ok()) << cpc.started.err;
    const ProgramRun write =
        runProgram(TOLLRDR_TOOL_PROGRAM, {"--variant", "cpc", "--config-dir", d.path, "cpc-write",
                                          "trace", "--offset", "3", "A1B2C3D4"});
    ASSERT_EQ(write.status, 0) << write.err;
    struct Row {
        std::vector<std::string> command;
        std::string answer;
    };
    // The four bytes written at offset 3 occupy 3 to 6, so reading eight from 0 gives three zeros,
    // the data and one zero, and reading two from 5 gives C3D4. In the 512-byte EF04, 510 + 2 just
    // fits and 511 + 2 does not. Without offset and length the whole file is returned.
    const Row rows[] = {
        {{"file", "EF02", "0", "8"}, "ok file EF02 000000A1B2C3D400"},
        {{"file", "ef02", "5", "2"}, "ok file EF02 C3D4"},
        {{"file", "SF2"}, "ok file SF2 0000"},
        {{"file", "SF1", "16", "9"}, "ok file SF1 012026010120301231"},
        {{"file", "EF04", "510", "2"}, "ok file EF04 0000"},
        {{"file", "EF04", "511", "2"}, "error EF04 holds 512 bytes"},
        {{"file", "EF02", "0", "0"}, "error OFFSET and LENGTH are numbers, LENGTH 1 or more"},
        {{"file", "EF05"}, "error no file EF05 (EF01, EF02, EF03, EF04, SF1, SF2)"},
        {{"block", "4"}, "error no M1 card in the field"},
    };
    for (const Row& r : rows) {
        std::vector<std::string> args{d / "ctl"};
        args.insert(args.end(), r.command.begin(), r.command.end());
        EXPECT_EQ(ctl(args).out, r.answer + "\n") << r.command[1];
    }
    const std::string whole = ctl({d / "ctl", "file", "EF02"}).out;
    // The frame "ok file EF02 " plus the newline is 14 characters and 512 bytes take 1024 hex
    // digits, 1038 in all.
    EXPECT_EQ(whole.size(), std::string("ok file EF02 \n").size() + 2 * 512);
}

// ---- a repeatable session ----

// The record without its time column.
std::vector<std::string> recordBody(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : lines(readText(path))) {
        // Cuts through the first space, so "0.012 a b" becomes "a b". Times differ between runs
        // and would make equal sessions compare unequal. A line without a space is kept whole.
        const size_t space = line.find(' ');
        out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
}

// One pass-card lane session (start-up of the PSAM, authentication through
// it and in software) on a simulator with this seed.
std::vector<std::string> recordedSession(const std::string& seed) {
    ScratchDir d;
    BackgroundSim s({"--card", "cpc", "--seed", seed, "--ini-dir", d.path, "--write-keys",
                     "--record", d / "session.rec"},
                    d / "sim.pid");
    if (!s.ok()) {
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one. The empty result then fails the caller's size check.
        ADD_FAILURE() << s.started.err;
        return {};
    }
    for (const char* how : {"psam", "soft"}) {
        const ProgramRun run = runProgram(
            TOLLRDR_TOOL_PROGRAM, {"--variant", "cpc", "--config-dir", d.path, "cpc-auth", how});
        EXPECT_EQ(run.status, 0) << run.err;
    }
    // The record is read only after the simulator has ended, so that it is complete.
    EXPECT_TRUE(s.stop(SIGTERM));
    return recordBody(d / "session.rec");
}

// The card's and the PSAM's challenges are the session's only random
// choices; with the same seed every response repeats.
TEST(SimulatorProgram, TheSameSeedRecordsTheSameSession) {
    const std::vector<std::string> first = recordedSession("7");
    const std::vector<std::string> second = recordedSession("7");
    const std::vector<std::string> other = recordedSession("8");
    // Two empty records would compare equal, so this guards the comparison below from passing on
    // nothing.
    ASSERT_GT(first.size(), 10u);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    EXPECT_EQ(first.size(), other.size());  // the same session with other challenges
}

// ---- watching in the background ----

TEST(SimulatorProgram, WatchesIntoAFileInTheBackground) {
    ScratchDir d;
    {
        BackgroundSim s(
            {"--card", "m1", "--ini-dir", d.path, "--watch", "--watch-file", d / "watch.txt"},
            d / "sim.pid");
        ASSERT_TRUE(s.ok()) << s.started.err;
        const ProgramRun info =
            runProgram(TOLLRDR_TOOL_PROGRAM, {"--variant", "m1", "--config-dir", d.path, "info"});
        EXPECT_EQ(info.status, 0) << info.err;
        // Stopping first ensures the watch file is finished before it is read.
        EXPECT_TRUE(s.stop(SIGTERM));
    }
    const std::vector<std::string> watched = lines(readText(d / "watch.txt"));
    // Has to be an ASSERT, because the lines below index the first three entries. They search
    // inside each line, so the text before the arrows is left unchecked.
    ASSERT_GE(watched.size(), 3u);
    EXPECT_NE(watched[0].find(" == field: card card"), std::string::npos) << watched[0];
    EXPECT_NE(watched[1].find(" -> OpenReader time=0"), std::string::npos) << watched[1];
    EXPECT_NE(watched[2].find(" <- OpenReader rc=0 ok"), std::string::npos) << watched[2];

    const ProgramRun refused =
        runProgram(TOLLRDR_SIM_PROGRAM, {"--watch", "--background", "--pid-file", d / "sim.pid"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(lines(refused.err).at(0),
              "tollrdr-sim: with --background, --watch and --log need --watch-file FILE");
    // The watch file outlives the simulator as the session record does, and the refused start
    // created no pid file.
    EXPECT_EQ(names(d.path), std::set<std::string>{"watch.txt"});
}

}  // namespace
}  // namespace tollrdr::tooltest

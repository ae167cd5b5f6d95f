// The simulator end to end: a test plays the host on the pty's slave side,
// byte for byte, and the tollrdr-sim program is run as lane developers run it.
#include "tollrdr_sim/simulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host_port.h"
#include "tollrdr_sim/frame_codec.h"
#include "tollrdr_sim/processor_card.h"

// POSIX leaves this declaration to the program. It hands the test's own environment to the
// programs started below.
extern char** environ;

namespace tollrdr::sim {
namespace {

using namespace std::chrono_literals;

// Builds a frame as HostPort::receive() returns it: the control byte, here the sequence number 0
// or 1, and then the payload. The payload is taken by value, so the insertion changes only the
// copy.
Bytes dataFrame(uint8_t seq, Bytes payload) {
    payload.insert(payload.begin(), seq);
    return payload;
}

const Bytes kOpenReader{0x01, 0x00, 0x00, 0x00, 0x00, 0x00};

class SimulatorTest : public ::testing::Test {
protected:
    // The simulator must be started first, because the host opens the path of its pty. A failed
    // assertion here keeps the test body from running.
    void SetUp() override {
        sim.start();
        host = std::make_unique<HostPort>(sim.devicePath());
        ASSERT_TRUE(host->ok());
    }
    // Connects and waits until the simulator has seen the link come up, so
    // that a fault set next applies to the frames that follow.
    void connect() {
        host->connect();
        // A fatal assertion in a helper leaves only the helper: the calling test records the
        // failure and goes on.
        ASSERT_TRUE(sim.waitLinkUp(1s));
    }
    Simulator sim;
    // Declared after sim and so destroyed before it: the host is gone before the simulator is
    // taken down.
    std::unique_ptr<HostPort> host;
};

TEST_F(SimulatorTest, NamesItsPty) {
    // rfind with position 0 looks only at the start of the string, so this is a test for the
    // prefix.
    EXPECT_EQ(sim.devicePath().rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ("/dev/" + sim.deviceName(), sim.devicePath());
}

TEST_F(SimulatorTest, OpensTheReaderOverTheWire) {
    // The handshake by hand: the host's reset request 0xC0, the reader's 0xC1, the host's 0x41.
    // After that both sides count their data frames from sequence 0.
    host->send(0xC0);
    EXPECT_EQ(host->receive(), Bytes{0xC1});
    host->send(0x41);
    ASSERT_TRUE(sim.waitLinkUp(1s));
    host->send(0x00, kOpenReader);
    // send() leaves the acknowledgement to be received here. Tests that use sendData() go straight
    // on to the answer.
    EXPECT_EQ(host->receive(), Bytes{0x40});
    EXPECT_EQ(host->receive(), dataFrame(0x00, {0x01, 0x00}));
    host->send(0x40);

    auto records = sim.waitForRecords(1, 1s);
    ASSERT_TRUE(records);
    EXPECT_EQ((*records)[0].bytes, kOpenReader);
    EXPECT_TRUE(sim.model().isOpen());
    // Two control frames of five bytes each: 0x02, the length 1, the control byte, the check byte
    // and 0x03. With a single byte in the frame the check byte equals it, hence C0 C0 and 41 41.
    const Bytes expectIn{0x02, 0x01, 0xC0, 0xC0, 0x03, 0x02, 0x01, 0x41, 0x41, 0x03};
    const Bytes in = sim.bytesReceived();
    // The open request has arrived as well by now, so the input is longer than these ten bytes and
    // only its start is compared.
    ASSERT_GE(in.size(), expectIn.size());
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 10), expectIn);
    const Bytes out = sim.bytesSent();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0x02, 0x01, 0xC1, 0xC1, 0x03}));
}

TEST_F(SimulatorTest, ReassemblesChainedRequestsAndChainsLongResponses) {
    auto card = std::make_shared<ProcessorCard>();
    // Each byte of the answer is the length of the command the card was given. The 250s expected
    // below thus show that the card received the command whole, all 250 bytes of it.
    card->setApduHandler([](const Bytes& c) -> std::optional<ApduResponse> {
        return ApduResponse{Bytes(300, static_cast<uint8_t>(c.size())), 0x90, 0x00};
    });
    sim.model().insertCard(card);
    connect();

    Bytes request{0xA5, 0x00, 0x00, 250};  // 254 bytes: one chain part and a final packet
    for (int i = 0; i < 250; ++i) request.push_back(static_cast<uint8_t>(i));
    Bytes part1{0xBC};
    // The part carries request bytes 1 to 251 behind its own first byte 0xBC. Two bytes remain, F8
    // F9, so the final packet is A5 F8 F9.
    part1.insert(part1.end(), request.begin() + 1, request.begin() + 252);
    Bytes final{0xA5};
    final.insert(final.end(), request.begin() + 252, request.end());
    host->sendData(0x00, part1);
    host->sendData(0x01, final);

    auto records = sim.waitForRecords(1, 1s);
    ASSERT_TRUE(records);
    // The two packets make one record, equal to the request before it was split.
    EXPECT_EQ((*records)[0].bytes, request);

    // 306-byte response: 0xBC with 251 bytes, then A5 with the last 55.
    Bytes response{0xA5, 0x00, 0x90, 0x00, 0x01, 0x2C};
    // The header ends with the data length, 0x012C = 300. Six header bytes and 300 data bytes make
    // the 306.
    response.insert(response.end(), 300, 250);
    auto first = host->receive();
    ASSERT_TRUE(first);
    // Each part of the answer is acknowledged by its own sequence number: 0x40 for frame 0, and
    // 0x41 below for frame 1.
    host->send(0x40);
    auto second = host->receive();
    ASSERT_TRUE(second);
    host->send(0x41);
    Bytes expectFirst{0x00, 0xBC};
    expectFirst.insert(expectFirst.end(), response.begin() + 1, response.begin() + 252);
    Bytes expectSecond{0x01, 0xA5};
    expectSecond.insert(expectSecond.end(), response.begin() + 252, response.end());
    EXPECT_EQ(*first, expectFirst);
    EXPECT_EQ(*second, expectSecond);
}

TEST_F(SimulatorTest, HandlerAndOverrideAnswerBeforeTheModel) {
    // A handler that returns nullopt leaves the request to be answered further on. Here it takes
    // 0x02 only, so the open requests below reach the override and then the model.
    sim.setHandler([](const Bytes& r) -> std::optional<Bytes> {
        if (r[0] == 0x02) return Bytes{0x02, 0x09};
        return std::nullopt;
    });
    // The next answer to command 0x01 carries return code 0x07, once.
    sim.overrideReturnCode(0x01, 0x07, 1);
    connect();
    host->sendData(0x00, kOpenReader);
    EXPECT_EQ(host->receive(), dataFrame(0x00, {0x01, 0x07}));
    host->send(0x40);
    host->sendData(0x01, kOpenReader);
    EXPECT_EQ(host->receive(), dataFrame(0x01, {0x01, 0x00}));  // the override is used up
    host->send(0x41);
    host->sendData(0x00, {0x02});
    EXPECT_EQ(host->receive(), dataFrame(0x00, {0x02, 0x09}));
}

TEST_F(SimulatorTest, ALostAcknowledgementIsRecoveredByAnEnquiry) {
    connect();
    // Set after connect(), so that the handshake's own frames do not use up the fault.
    sim.dropNextAcks(1);
    // send() and not sendData(): no acknowledgement will come for this frame.
    host->send(0x00, kOpenReader);
    EXPECT_EQ(host->receive(), dataFrame(0x00, {0x01, 0x00}));  // the response, but no ACK
    host->send(0x80);
    EXPECT_EQ(host->receive(), Bytes{0x40});
    host->send(0x00, kOpenReader);  // a repeat of the accepted frame is ignored
    // The answer is still 0x40, so frame 0 remains the last one accepted. The single record at the
    // end shows that the repeated request was not carried out a second time.
    host->send(0x80);
    EXPECT_EQ(host->receive(), Bytes{0x40});
    EXPECT_EQ(sim.recordCount(), 1u);
}

TEST_F(SimulatorTest, DroppedFramesAreIgnored) {
    connect();
    sim.dropNextFrames(1);
    host->send(0x00, kOpenReader);
    host->send(0x80);
    // The first frame of a link has sequence 0, so "nothing accepted" is told by naming the other
    // number: 0x41.
    EXPECT_EQ(host->receive(), Bytes{0x41});  // nothing was accepted
    EXPECT_EQ(sim.recordCount(), 0u);
}

// Waits for the reader's own 200 ms enquiry.
TEST_F(SimulatorTest, ACorruptedResponseIsResentAfterTheReadersEnquiry) {
    connect();
    // Only data frames are affected. The acknowledgement of the request still arrives intact and
    // sendData() works as usual.
    sim.corruptNextChecksum(FrameClass::Data);
    host->sendData(0x00, kOpenReader);
    EXPECT_EQ(host->receive(), Bytes{0x80});  // the host decoder dropped the response
    host->send(0x41);                         // "nothing accepted yet"
    EXPECT_EQ(host->receive(), dataFrame(0x00, {0x01, 0x00}));
}

TEST_F(SimulatorTest, AResetRequestTakesTheLinkDownUntilTheHostAnswers) {
    connect();
    sim.sendResetRequest();
    EXPECT_EQ(host->receive(), Bytes{0xC0});
    EXPECT_FALSE(sim.linkUp());
    host->send(0xC1);
    EXPECT_EQ(host->receive(), Bytes{0x41});
    EXPECT_TRUE(sim.waitLinkUp(1s));
    // One link from connect() and one from the handshake that the reader asked for.
    EXPECT_EQ(sim.linkUpCount(), 2);
}

TEST_F(SimulatorTest, DelaysResponses) {
    sim.setResponseDelay(100ms);
    connect();
    const auto sentAt = Clock::now();
    host->sendData(0x00, kOpenReader);
    EXPECT_EQ(host->receive(), dataFrame(0x00, {0x01, 0x00}));
    // Only a lower bound is checked, so a slow machine cannot fail the test. The clock starts
    // before the request is sent.
    EXPECT_GE(Clock::now() - sentAt, 100ms);
}

TEST_F(SimulatorTest, SurvivesTheHostClosingAndReopeningThePort) {
    connect();
    // Closes the old port before the new one is opened. Assigning alone would build the new
    // HostPort first, and the pty would never be without a host.
    host.reset();
    host = std::make_unique<HostPort>(sim.devicePath());
    ASSERT_TRUE(host->ok());
    host->connect();
    host->sendData(0x00, kOpenReader);
    EXPECT_EQ(host->receive(), dataFrame(0x00, {0x01, 0x00}));
}

TEST_F(SimulatorTest, RestartsOnAFreshPtyKeepingTheReadersState) {
    connect();
    host->sendData(0x00, kOpenReader);
    EXPECT_EQ(host->receive(), dataFrame(0x00, {0x01, 0x00}));
    host.reset();
    sim.stop();
    EXPECT_FALSE(sim.running());
    EXPECT_FALSE(sim.linkUp());
    sim.start();
    // The path is asked for again, because the restarted simulator has a new pty.
    host = std::make_unique<HostPort>(sim.devicePath());
    ASSERT_TRUE(host->ok());
    connect();  // a new link: sequence numbers start over
    host->sendData(0x00, {0x90});
    EXPECT_EQ(host->receive(), dataFrame(0x00, {0x90, 0x03}));  // still open, no card
    // The records outlast the restart: the open request before it and the 0x90 after it.
    EXPECT_EQ(sim.recordCount(), 2u);
}

// --- a reader at one line speed ---------------------------------------------

struct SpeedRow {
    const char* name;
    speed_t host;
    uint32_t reader;  // 0: any speed
    bool links;
};
void PrintTo(const SpeedRow& row, std::ostream* os) { *os << row.name; }

// Takes WithParamInterface because SimulatorTest is already a ::testing::Test; TestWithParam would
// bring in that base a second time.
class ReaderSpeed : public SimulatorTest, public ::testing::WithParamInterface<SpeedRow> {};

// At another speed neither side sees a frame: the reader does not answer the
// host's reset request (it sends nothing at all), and the host decodes
// nothing of what the reader sends once it starts the handshake itself.
TEST_P(ReaderSpeed, LinksOnlyAtTheReadersSpeed) {
    const SpeedRow& row = GetParam();
    sim.setReaderBaud(row.reader);
    ASSERT_TRUE(host->setSpeed(row.host));
    // Sent by hand, since connect() asserts that the link comes up and most rows expect that it
    // does not.
    host->send(0xC0);
    if (row.links) {
        EXPECT_EQ(host->receive(), Bytes{0xC1});
        host->send(0x41);
        EXPECT_TRUE(sim.waitLinkUp(1s));
        return;
    }
    EXPECT_EQ(host->receive(300ms), std::nullopt);
    EXPECT_TRUE(sim.bytesSent().empty());
    sim.setActiveHandshake(true);
    // Two of the reader's 200 ms reset requests come meanwhile, as garbage.
    EXPECT_EQ(host->receive(500ms), std::nullopt);
    // Without this check the silence above would prove little: the reader did send, and the host
    // could not decode it.
    EXPECT_FALSE(sim.bytesSent().empty());
    EXPECT_FALSE(sim.linkUp());
}

// A reader speed of 0 links at whatever speed the host has, here 1200. The speeds that must fail
// differ by factors of 4, 12 and 1.5, so a near miss is covered too.
INSTANTIATE_TEST_SUITE_P(Simulator, ReaderSpeed,
                         ::testing::Values(SpeedRow{"SameSpeed", B9600, 9600, true},
                                           SpeedRow{"AnySpeed", B1200, 0, true},
                                           SpeedRow{"HostFaster", B38400, 9600, false},
                                           SpeedRow{"HostSlower", B9600, 115200, false},
                                           SpeedRow{"NearlyTheSame", B57600, 38400, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The speed is looked at on every chunk: a host that changes its speed
// loses the reader at once and finds it again when it changes back.
TEST_F(SimulatorTest, AReaderAtOneSpeedFollowsTheHostsSpeedChanges) {
    sim.setReaderBaud(19200);
    ASSERT_TRUE(host->setSpeed(B19200));
    connect();
    ASSERT_TRUE(host->setSpeed(B38400));
    host->send(0x00, kOpenReader);
    // The enquiry shows that the reader is deaf and did not just miss one frame: had it been read,
    // a 0x41 would have come back.
    host->send(0x80);
    EXPECT_EQ(host->receive(300ms), std::nullopt);
    EXPECT_EQ(sim.recordCount(), 0u);
    ASSERT_TRUE(host->setSpeed(B19200));
    // Sequence 0 again and no new handshake: the link has stayed up, and the frame sent at the
    // wrong speed never counted.
    host->sendData(0x00, kOpenReader);
    EXPECT_EQ(host->receive(), dataFrame(0x00, {0x01, 0x00}));
}

TEST(SimulatorOptions, RefuseAReaderSpeedThatIsNoLineSpeed) {
    Simulator sim;
    EXPECT_THROW(sim.setReaderBaud(12345), std::invalid_argument);
    // The refused value leaves the earlier setting, 0 for any speed, in place.
    EXPECT_EQ(sim.readerBaud(), 0u);
    SimulatorOptions options;
    options.readerBaud = 10000;
    // The braces matter: Simulator(options); would declare a new variable named options instead of
    // passing the existing one.
    EXPECT_THROW(Simulator{options}, std::invalid_argument);
}

// --- the program -----------------------------------------------------------

struct Program {
    // -1 means that there is no process to wait for: it was not started, or exitStatus() has
    // reaped it. Tests check it before they use the program.
    pid_t pid = -1;
    // Closing this end is how a test ends a program run with --exit-on-eof.
    int in = -1;   // its standard input
    int out = -1;  // its standard output

    explicit Program(std::vector<std::string> args) {
        int inPipe[2], outPipe[2];
        if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
        // The child must not keep the writing end of its own input. It would hold the pipe open
        // itself and never see the end of input when the test closes its end.
        posix_spawn_file_actions_addclose(&fa, inPipe[1]);
        posix_spawn_file_actions_addclose(&fa, outPipe[0]);
        args.insert(args.begin(), TOLLRDR_SIM_PROGRAM);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change from here until the
        // program is started. posix_spawn expects the list to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number and may leave pid undefined on failure, so it is set
        // back to -1.
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        // The child has its own copies now. The closes below give up its ends of the pipes here:
        // as long as the test held the writing end of the output, reading would never reach the
        // end.
        posix_spawn_file_actions_destroy(&fa);
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        in = inPipe[1];
        out = outPipe[0];
    }
    ~Program() {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        if (pid > 0 && !exitStatus(100ms)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // One line of its output, or nullopt at the deadline.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        // The deadline holds for the whole line, not for each byte, so the time left is worked out
        // again on every round.
        const auto deadline = Clock::now() + timeout;
        std::string line;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{out, POLLIN, 0};
            // The time left is tested first because poll takes a negative timeout as waiting
            // without limit.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char c;
            // Reads one byte at a time, so that nothing of the next line is taken and lost between
            // calls. If the output ends inside a line, the unfinished text is dropped.
            if (::read(out, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
    }

    // The pty of its first line, "ready PTY ...".
    std::optional<std::string> readyPty(std::chrono::milliseconds timeout) {
        auto line = readLine(timeout);
        if (!line || line->rfind("ready ", 0) != 0) return std::nullopt;
        // Takes the text from position 6 to the next space: in "ready /dev/pts/5 ..." the space is
        // at 16, which gives 10 characters. Without a second space the rest of the line is taken.
        return line->substr(6, line->find(' ', 6) - 6);
    }

    // Its exit status once it has ended: waits for the end of its output,
    // then reaps it.
    std::optional<int> exitStatus(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (out >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            // The remaining output is read and thrown away, so a test must call readLine() first
            // for what it wants to see. Reading on also keeps the program from blocking on a full
            // pipe.
            char buf[256];
            if (::read(out, buf, sizeof buf) <= 0) {
                ::close(out);
                out = -1;
            }
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
        // Tells the destructor that no process is left to end.
        pid = -1;
        // A program ended by a signal gives -1, which none of the expected values match.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(SimulatorProgram, WritesTheConfigurationAndServesUntilInputEnds) {
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // X's.
    char dir[] = "/tmp/tollrdr-sim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    Program p(
        {"--ini-dir", dir, "--card", "cpu", "--reader-version", "ABCD-1.2.3", "--exit-on-eof"});
    ASSERT_GT(p.pid, 0);
    const auto path = p.readyPty(2s);
    ASSERT_TRUE(path);
    ASSERT_EQ(path->rfind("/dev/pts/", 0), 0u);

    // Read only after the ready line has come: the test relies on the file being complete by then.
    std::ifstream ini(std::string(dir) + "/tolvcomm.ini");
    std::stringstream text;
    text << ini.rdbuf();
    // The file names the pty without its "/dev/": /dev/pts/5 is written as COM1=pts/5:115200.
    EXPECT_EQ(text.str(), "[COMMS]\nCOM1=" + path->substr(5) + ":115200\n");

    {
        HostPort host(*path);
        ASSERT_TRUE(host.ok());
        host.connect();
        host.sendData(0x00, kOpenReader);
        EXPECT_EQ(host.receive(), dataFrame(0x00, {0x01, 0x00}));
        host.send(0x40);
        host.sendData(0x01, {0x90});
        EXPECT_EQ(host.receive(), dataFrame(0x01, {0x90, 0xC5, 0x11, 0x22, 0x33, 0x44}));
        host.send(0x41);
        host.sendData(0x00, {0x02});
        auto info = host.receive();
        ASSERT_TRUE(info);
        ASSERT_EQ(info->size(), 29u);
        // Index 0 is the control byte, so the version text starts at byte 8 of the answer itself;
        // its ten characters fill 9 to 18.
        EXPECT_EQ(std::string(info->begin() + 9, info->begin() + 19), "ABCD-1.2.3");
    }
    ::close(p.in);
    // Keeps the destructor from closing the same number again, which could belong to another
    // descriptor by then.
    p.in = -1;
    EXPECT_EQ(p.exitStatus(2s), 0);
    // It removed its configuration on the way out.
    EXPECT_EQ(::access((std::string(dir) + "/tolvcomm.ini").c_str(), F_OK), -1);
    // rmdir removes only an empty directory, so this also shows that nothing else was left in it.
    EXPECT_EQ(::rmdir(dir), 0);
}

// The tty number of a process: the seventh field of /proc/PID/stat, after the
// command name in parentheses.
std::optional<long> controllingTty(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces and parentheses, so the last ")" is the one that
    // ends it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the parenthesis and the space after it; the first word read is then the third field,
    // the process state.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid, pgrp, session, tty;
    if (!(rest >> state >> ppid >> pgrp >> session >> tty)) return std::nullopt;
    return tty;
}

TEST(SimulatorProgram, CanMakeThePtyItsControllingTerminal) {
    Program p({"--controlling-tty", "--exit-on-eof"});
    ASSERT_GT(p.pid, 0);
    const auto path = p.readyPty(2s);
    ASSERT_TRUE(path);
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // st_rdev is the device number of the pty itself. A process without a controlling terminal has
    // 0 in this field.
    EXPECT_EQ(controllingTty(p.pid), static_cast<long>(st.st_rdev));
    {
        HostPort host(*path);
        ASSERT_TRUE(host.ok());
        host.connect();
        host.sendData(0x00, kOpenReader);
        EXPECT_EQ(host.receive(), dataFrame(0x00, {0x01, 0x00}));
    }
    ::close(p.in);
    p.in = -1;
    EXPECT_EQ(p.exitStatus(2s), 0);
}

TEST(SimulatorProgram, RejectsUnknownOptionsAndExplainsItself) {
    Program bad({"--no-such-option"});
    EXPECT_EQ(bad.exitStatus(2s), 2);
    Program badCard({"--card", "no-such-card"});
    // A known option with a bad value ends with the same status as an unknown option.
    EXPECT_EQ(badCard.exitStatus(2s), 2);
    Program help({"--help"});
    auto first = help.readLine(2s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("Usage:", 0), 0u);
    EXPECT_EQ(help.exitStatus(2s), 0);
    // --version is the program's; the reader's version text has its own name.
    Program version({"--version"});
    // The macro must be a string literal, as it is joined to the text before it when compiled.
    EXPECT_EQ(version.readLine(2s), "tollrdr-sim " TOLLRDR_PROJECT_VERSION);
    EXPECT_EQ(version.exitStatus(2s), 0);
    Program oldSpelling({"--version", "ABCD-1.2.3"});
    EXPECT_EQ(oldSpelling.exitStatus(2s), 2);
    Program longVersion({"--reader-version", "ABCDEFGHIJKLMNOPQ"});  // 17 characters
    EXPECT_EQ(longVersion.exitStatus(2s), 2);
}

// The first line names the pty, before anything --watch shows; then the
// session as it happens.
TEST(SimulatorProgram, SaysReadyFirstAlsoWhenWatching) {
    Program p({"--watch", "--card", "m1", "--exit-on-eof"});
    ASSERT_GT(p.pid, 0);
    const auto path = p.readyPty(2s);
    ASSERT_TRUE(path);
    // The line after the ready line tells what is in the field, before any host has connected.
    auto field = p.readLine(2s);
    ASSERT_TRUE(field);
    EXPECT_NE(field->find(" == field: card card"), std::string::npos) << *field;
    {
        HostPort host(*path);
        ASSERT_TRUE(host.ok());
        host.connect();
        host.sendData(0x00, kOpenReader);
        EXPECT_EQ(host.receive(), dataFrame(0x00, {0x01, 0x00}));
    }
    // This is the very next line of output, so connecting must print nothing. A line added to
    // --watch for the handshake would have to be read here first.
    auto request = p.readLine(2s);
    ASSERT_TRUE(request);
    EXPECT_NE(request->find(" -> OpenReader time=0"), std::string::npos) << *request;
    ::close(p.in);
    p.in = -1;
    EXPECT_EQ(p.exitStatus(2s), 0);
}

}  // namespace
}  // namespace tollrdr::sim

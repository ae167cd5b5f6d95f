// The serial port and the engine's receive path: opening, closing and
// reopening, line settings, and a hung-up line that must not cost CPU.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "engine_fixture.h"
#include "fake_reader.h"
#include "kmtppp/kmtlink.h"
#include "process_cpu.h"

namespace linktest {
namespace {

using SerialPortTest = EngineFixture;
using tollrdr::testsupport::idleFor;
using tollrdr::testsupport::processCpuMs;

// A device that cannot be had leaves the port closed, says why, and keeps
// nothing open. Names are relative to /dev/.
TEST_F(SerialPortTest, DevicesThatCannotBeOpenedLeaveThePortClosedWithTheirFault) {
    char dirTemplate[] = "/tmp/tollrdr-port-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string file = dir + "/plain-file";
    { std::ofstream(file) << "not a terminal\n"; }
    struct Case {
        std::string name;
        PortFault fault;
    };
    const Case cases[] = {
        {"no-such-tty", PortFault::Missing},
        {".." + dir, PortFault::Missing},  // a directory cannot be opened for writing
        {".." + file, PortFault::Unusable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fds = fdCount();
        const int threads = threadCount();
        engine.ComPort->Open(c.name.c_str(), os::LineSettings{}, nullptr);
        EXPECT_FALSE(engine.ComPort->Connected());
        EXPECT_EQ(engine.ComPort->OpenFault(), c.fault);
        EXPECT_EQ(fdCount(), fds);
        EXPECT_EQ(threadCount(), threads);
    }
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

// One device, one port: a second open is refused as occupied whatever the
// name it comes under, and so is a device another program locked; the
// device is free again when the holder closes it.
TEST_F(SerialPortTest, ADeviceHeldElsewhereIsOccupied) {
    openPort();
    const std::string alias = "/tmp/tollrdr-port-alias-" + std::to_string(getpid());
    ASSERT_EQ(symlink(pty.slavePath().c_str(), alias.c_str()), 0);
    for (const std::string& name : {pty.slaveName(), ".." + alias}) {
        SCOPED_TRACE(name);
        VComPort second(&engine);
        second.Open(name.c_str(), os::LineSettings{}, nullptr);
        EXPECT_FALSE(second.Connected());
        EXPECT_EQ(second.OpenFault(), PortFault::Occupied);
    }
    engine.ComPort->Close();
    {
        VComPort second(&engine);
        second.Open((".." + alias).c_str(), os::LineSettings{}, nullptr);
        EXPECT_TRUE(second.Connected()) << "free again once the first port closed";
        EXPECT_EQ(second.OpenFault(), PortFault::None);
    }
    unlink(alias.c_str());

    // Another program that locks the device the way this library does.
    const int other = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    engine.ComPort->Open(pty.slaveName().c_str(), os::LineSettings{}, nullptr);
    EXPECT_EQ(engine.ComPort->OpenFault(), PortFault::Occupied);
    ::close(other);
    openPort();
}

// The port and its wake-up event are not inherited by programs the lane
// software starts.
TEST_F(SerialPortTest, DescriptorsAreClosedOnExec) {
    openPort();
    int checked = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[256] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) <= 0) continue;
        const std::string t = target;
        if (t != pty.slavePath() && t.find("eventfd") == std::string::npos) continue;
        ++checked;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << t;
    }
    EXPECT_EQ(checked, 2);  // the device and the wake-up event
}

TEST_F(SerialPortTest, ClosedPortRefusesLineSettingsAndCloseIsHarmless) {
    EXPECT_EQ(engine.ComPort->ChangeBaud(os::LineSettings{}), -1);
    engine.ComPort->Close();
    EXPECT_FALSE(engine.ComPort->Connected());
}

TEST_F(SerialPortTest, OpenCloseOpenStartsAFreshReceiveThread) {
    const int threads = threadCount();
    const int fds = fdCount();
    openPort();
    EXPECT_EQ(threadCount(), threads + 1);
    EXPECT_EQ(fdCount(), fds + 2);  // the device and the receive thread's wake-up event
    engine.ComPort->Close();
    EXPECT_TRUE(eventually([&] { return threadCount() == threads; }));
    EXPECT_EQ(fdCount(), fds);
    engine.state = Recorder::State;
    ReceiverInit(&engine);
    Recorder::take();
    openPort();
    EXPECT_EQ(threadCount(), threads + 1);

    // The new thread delivers input.
    pty.sendFrame(0x41);
    std::vector<Recorded> got;
    ASSERT_TRUE(eventually([&] {
        for (auto& r : Recorder::take()) got.push_back(r);
        return !got.empty();
    }));
    EXPECT_EQ(got[0].data, Bytes{0x41});
}

TEST_F(SerialPortTest, ChangeBaudAppliesAtOnce) {
    openPort();
    os::LineSettings s;
    s.speedCode = B115200;
    EXPECT_EQ(engine.ComPort->ChangeBaud(s), 0);
    termios tio;
    ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
}

// A line that takes nothing (the pty's other side stopped reading) at a low
// speed: a write gives up after its bytes' time on the line, 12 bits a byte,
// plus the 250 ms margin, and not before; the trace says so once, and once
// more when the line takes writes again.
TEST_F(SerialPortTest, AWriteTheLineDoesNotTakeGivesUpAtItsComputedDeadline) {
    char dirTemplate[] = "/tmp/tollrdr-write-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string trace = std::string(dirTemplate) + "/trace.txt";
    engine.LogComm.Open(trace.c_str(), 1);
    // A descriptor of the test's own, taken before the port holds the
    // device exclusively, fills what the pty buffers.
    const int filler = open(pty.slavePath().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    os::LineSettings slow;
    slow.speedCode = B1200;
    slow.text = "1200,N,8,1";
    engine.ComPort->Open(pty.slaveName().c_str(), slow, nullptr);
    ASSERT_TRUE(engine.ComPort->Connected());
    // The pty moves what it took on to the other side's buffer a moment
    // later, and then takes more: full is when a round takes nothing.
    const Bytes block(4096, 0x55);
    const auto fillDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (bool tookSome = true; tookSome;) {
        ASSERT_LT(std::chrono::steady_clock::now(), fillDeadline) << "the pty takes everything";
        tookSome = false;
        while (write(filler, block.data(), block.size()) > 0) tookSome = true;
        ASSERT_EQ(errno, EAGAIN);
        pollfd settle{pty.master(), POLLPRI, 0};
        poll(&settle, 1, 20);  // no event comes: 20 ms for the move
    }

    // 100 bytes at 1200 baud: 1000 ms on the line, and the margin.
    constexpr long long kLimitMs = 1000 + 250;
    const Bytes frame(100, 0x7E);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.ComPort->Write(frame.data(), static_cast<int>(frame.size())), 100);
    const long long took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Whole milliseconds on the library's clock: at most 1 ms short.
    EXPECT_GE(took, kLimitMs - 1);
    EXPECT_LT(took, kLimitMs + 1500) << "a loaded machine wakes it late, not this late";
    // The same again costs the same, but is not traced again.
    EXPECT_EQ(engine.ComPort->Write(frame.data(), 10), 10);

    // The other side reads again: the next write goes through.
    Bytes drained(65536);
    for (pollfd p{pty.master(), POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;) {
        if (read(pty.master(), drained.data(), drained.size()) <= 0) break;
    }
    EXPECT_EQ(engine.ComPort->Write(frame.data(), 10), 10);
    close(filler);
    engine.ComPort->Close();
    engine.LogComm.Close();

    std::vector<std::string> lines;
    {
        std::ifstream in(trace, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > 22 && line.find("Serial port") != std::string::npos)
                lines.push_back(line.substr(22));  // after the time stamp
        }
    }
    const std::string port = "Serial port " + pty.slavePath();
    EXPECT_EQ(lines, (std::vector<std::string>{port + " did not take a write within 1250 ms",
                                               port + " takes writes again"}));
    std::remove(trace.c_str());
    rmdir(dirTemplate);
}

TEST_F(SerialPortTest, BytesReachTheReceiverInOrderAcrossReads) {
    engine.state = Recorder::State;
    ReceiverInit(&engine);
    Recorder::take();
    openPort();
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
        Bytes f =
            encodeFrame(static_cast<uint8_t>(i & 1), Bytes(1 + i % 200, static_cast<uint8_t>(i)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    pty.write(stream);  // more than one 1024-byte drain
    std::vector<Recorded> got;
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& r : Recorder::take()) got.push_back(r);
            return got.size() >= 300;
        },
        milliseconds(3000)));
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(got[i].len, 2 + i % 200) << i;
        EXPECT_EQ(got[i].data[1], static_cast<uint8_t>(i));
    }
}

// Every frame the state machine got while the test's state stood in.
std::vector<Recorded> recordedUntil(size_t count) {
    std::vector<Recorded> got;
    eventually(
        [&] {
            for (auto& r : Recorder::take()) got.push_back(r);
            return got.size() >= count;
        },
        milliseconds(5000));
    return got;
}

std::vector<uint8_t> controls(const std::vector<Recorded>& got) {
    std::vector<uint8_t> out;
    for (const Recorded& r : got) out.push_back(r.data.empty() ? 0xFF : r.data[0]);
    return out;
}

// Bytes the device received before the port opened (the answer to another
// program's reset request, say) are not taken as the reader's answer to
// this link: the first frame the state machine sees is one sent after the
// open.
TEST_F(SerialPortTest, InputWaitingBeforeTheOpenIsDiscarded) {
    engine.state = Recorder::State;
    ReceiverInit(&engine);
    Recorder::take();
    // Raw on both sides before the stale answer arrives, as a previous
    // program left the line; the answer is open with it until it has
    // reached the line's input queue (a pty hands bytes on from a worker
    // thread of the kernel, late on a loaded machine).
    termios tio;
    ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &tio), 0);
    const int previous =
        ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(previous, 0);
    ASSERT_EQ(tcsetattr(previous, TCSANOW, &tio), 0);
    pty.sendFrame(0xC1);
    pollfd waiting = {previous, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 5000), 1);
    openPort();
    ::close(previous);
    pty.sendFrame(0x41);
    EXPECT_EQ(controls(recordedUntil(1)), std::vector<uint8_t>{0x41});
}

// The state machine's own speed step, made on an enquiry. The enquiry is
// recorded once the step is made: the test sends what comes at the new
// speed only then, as a reader answers only after the step (a byte sent
// before it could be discarded with the old speed's input).
void StepSpeedOnEnquiry(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data) {
    if (event == TOK_SERIAL_RX && len == 1 && data[0] == 0x80) {
        os::LineSettings slower;
        slower.speedCode = B9600;
        slower.text = "9600,N,8,1";
        EXPECT_EQ(KMTPObj->ComPort->ChangeBaud(slower), 0);
    }
    Recorder::State(KMTPObj, event, len, data);
}

// The state machine's own speed step (as the reset state makes it on its
// 5th time-out) while the receive thread holds bytes it read at the old
// speed: a reset answer, and the start of another frame. Neither reaches the
// state machine, at once or completed by bytes that arrive at the new
// speed; the first frame sent after the step does.
TEST_F(SerialPortTest, FramesReadBeforeASpeedStepNeverReachTheStateMachine) {
    engine.state = StepSpeedOnEnquiry;
    ReceiverInit(&engine);
    Recorder::take();
    openPort();
    const Bytes begun = encodeFrame(0x00, {0xAA, 0xAA});
    const size_t cut = 3;  // STX, LEN and the control byte
    Bytes before = encodeFrame(0x80);
    const Bytes answer = encodeFrame(0xC1);
    before.insert(before.end(), answer.begin(), answer.end());
    before.insert(before.end(), begun.begin(), begun.begin() + cut);
    pty.write(before);  // the receive thread may read it in one go or in parts
    ASSERT_EQ(controls(recordedUntil(1)), std::vector<uint8_t>{0x80});

    Bytes after(begun.begin() + cut, begun.end());
    const Bytes fresh = encodeFrame(0x41);
    after.insert(after.end(), fresh.begin(), fresh.end());
    pty.write(after);
    EXPECT_EQ(controls(recordedUntil(1)), std::vector<uint8_t>{0x41});
    // What the step left in the state machine's way is gone for good: the
    // next frame is the next one sent.
    pty.sendFrame(0x40);
    EXPECT_EQ(controls(recordedUntil(1)), std::vector<uint8_t>{0x40});
}

// A frame whose bytes were read before a speed change took effect is
// dropped where it would enter the state machine, and the trace says why.
TEST_F(SerialPortTest, AFrameReadBeforeASpeedChangeIsDroppedWithATraceLine) {
    char dirTemplate[] = "/tmp/tollrdr-epoch-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string trace = std::string(dirTemplate) + "/trace.txt";
    engine.LogComm.Open(trace.c_str(), 1);
    engine.state = Recorder::State;
    Recorder::take();
    openPort();
    engine.rxEpoch = engine.ComPort->SpeedEpoch();  // as noted before a read
    os::LineSettings faster;
    faster.speedCode = B57600;
    faster.text = "57600,N,8,1";
    ASSERT_EQ(engine.ComPort->ChangeBaud(faster), 0);
    EXPECT_EQ(engine.ComPort->SpeedEpoch(), engine.rxEpoch + 1);
    feed(encodeFrame(0xC1));
    EXPECT_TRUE(Recorder::take().empty());
    // Bytes read after the change are fed on.
    engine.rxEpoch = engine.ComPort->SpeedEpoch();
    feed(encodeFrame(0xC1));
    EXPECT_EQ(controls(Recorder::take()), std::vector<uint8_t>{0xC1});
    // A refused change is no change.
    engine.ComPort->Close();
    EXPECT_EQ(engine.ComPort->ChangeBaud(faster), -1);
    EXPECT_EQ(engine.ComPort->SpeedEpoch(), engine.rxEpoch);
    engine.LogComm.Close();

    std::vector<std::string> lines;
    {
        std::ifstream in(trace, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find("Frame dropped") != std::string::npos) lines.push_back(line.substr(22));
        }
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Frame dropped: it arrived before the line speed "
                                              "changed to 57600 baud on " +
                                              pty.slavePath()});
    std::remove(trace.c_str());
    rmdir(dirTemplate);
}

TEST(HungUpLine, CostsNoCpuAndCallsFailCleanly) {
    PtyPair pty;
    auto reader = std::make_unique<FakeReader>(pty);
    TKMTLink link(true);
    ASSERT_EQ(link.OpenLink(pty.slaveName().c_str(), os::LineSettings{}), 0);
    reader.reset();
    pty.closeMaster();  // the adapter is unplugged: POLLHUP from now on

    // Measure the process's CPU over a quarter of a second of hung-up line.
    const double before = processCpuMs();
    idleFor(milliseconds(250));
    const double used = processCpuMs() - before;
    EXPECT_LT(used, 40.0) << "the receive thread spins on POLLHUP";

    BYTE resp[TKMTLink::kRecvBufSize];
    const BYTE req[] = {0xA5};
    EXPECT_EQ(link.LinkAPI(req, 1, resp, 200), 252);
}

}  // namespace
}  // namespace linktest

// The serial port and the engine's receive path: opening, closing and
// reopening, line settings, and a hung-up line that must not cost CPU.
#include <gtest/gtest.h>
#include <termios.h>
#include <time.h>

#include <thread>

#include "engine_fixture.h"
#include "fake_reader.h"
#include "kmtppp/kmtlink.h"

namespace linktest {
namespace {

using SerialPortTest = EngineFixture;

TEST_F(SerialPortTest, MissingDeviceLeavesThePortClosed) {
    const int fds = fdCount();
    engine.ComPort->Open("no-such-tty", os::LineSettings{}, nullptr);
    EXPECT_FALSE(engine.ComPort->Connected());
    EXPECT_FALSE(engine.ComPort->DeviceMissing()) << "POSIX reports it by time-out";
    EXPECT_EQ(fdCount(), fds);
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

double processCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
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
    std::this_thread::sleep_for(milliseconds(250));
    const double used = processCpuMs() - before;
    EXPECT_LT(used, 40.0) << "the receive thread spins on POLLHUP";

    BYTE resp[TKMTLink::kRecvBufSize];
    const BYTE req[] = {0xA5};
    EXPECT_EQ(link.LinkAPI(req, 1, resp, 200), 252);
}

}  // namespace
}  // namespace linktest

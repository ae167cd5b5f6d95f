// The link client over a pty, with a scripted reader on the other side:
// connect wait, one exchange at a time, 252 and 253, packet chains in both
// directions, 0x2C, the trace of a link that went down, and a clean close.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fake_reader.h"
#include "kmtppp/kmtlink.h"
#include "kmtppp/kmtprotocol.h"

namespace linktest {
namespace {

// Keeps the causes of link changes in the order they came, so a test can wait for one or compare
// the whole sequence.
class RecordingLink : public TKMTLink {
public:
    RecordingLink() : TKMTLink(true) {}
    // The upcalls use this class's members: stop them before those go.
    ~RecordingLink() override { CloseLink(); }

    void KMTProtocol1LinkChange(int cause) override {
        {
            std::lock_guard<std::mutex> hold(m_);
            causes_.push_back(cause);
            cv_.notify_all();
        }
        // The base class handles the change after the lock is released, so a waiter may wake
        // before that handling is done.
        TKMTLink::KMTProtocol1LinkChange(cause);
    }
    bool waitCause(int cause, milliseconds timeout) {
        std::unique_lock<std::mutex> hold(m_);
        // The whole history is searched, so a cause reported before this call ends the wait at
        // once.
        return cv_.wait_for(hold, timeout, [&] {
            return std::find(causes_.begin(), causes_.end(), cause) != causes_.end();
        });
    }
    std::vector<int> causes() {
        std::lock_guard<std::mutex> hold(m_);
        return causes_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> causes_;
};

// Answers every request with its code, status 0 and the given body.
FakeReader::Responder Echo(Bytes body = {}) {
    return [body](const Bytes& p) {
        Bytes r{p[0], 0x00};
        r.insert(r.end(), body.begin(), body.end());
        return std::vector<Bytes>{r};
    };
}

// Members are destroyed in reverse order: the link closes while the reader and the pty still
// exist. The response buffer has 16 bytes more than the link may fill, which show a write past the
// end.
class LinkClientTest : public ::testing::Test {
protected:
    void open() {
        ASSERT_EQ(link.OpenLink(pty.slaveName().c_str(), os::LineSettings{0, ""}), 0);
        ASSERT_TRUE(link.Connected());
    }

    int call(const Bytes& request, int timeoutMs = 3000, int* respLen = nullptr) {
        return link.LinkAPI(request.data(), static_cast<short>(request.size()), response, timeoutMs,
                            respLen);
    }

    static Bytes request(uint8_t code, size_t n) {
        Bytes r(n);
        r[0] = code;
        // The low byte of i * 7 repeats only after 256 bytes, so chain parts that are lost or
        // swapped, 251 bytes apart, change the result: byte 1 is 7, byte 252 is 228.
        for (size_t i = 1; i < n; ++i) r[i] = static_cast<uint8_t>(i * 7);
        return r;
    }

    PtyPair pty;
    FakeReader reader{pty};
    RecordingLink link;
    BYTE response[TKMTLink::kRecvBufSize + 16];
};

TEST_F(LinkClientTest, NotConnectedGives253) {
    // Starting at -1 shows that the call itself set the length to 0.
    int len = -1;
    EXPECT_EQ(call({0xA5, 1}, 3000, &len), 253);
    EXPECT_EQ(len, 0);
    EXPECT_FALSE(link.Connected());
}

TEST_F(LinkClientTest, OpenBringsTheLinkUpAt38400AndAgainReturnsAtOnce) {
    open();
    EXPECT_EQ(link.causes(), std::vector<int>{0});
    termios tio;
    // On Linux the master reports the slave's terminal settings, so the test sees what the link
    // set without opening the slave itself.
    ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);

    // An unchanged reset count and a return within 50 ms show that the second open ran no new
    // handshake.
    const int resets = reader.resetRequests();
    const auto start = Clock::now();
    EXPECT_EQ(link.OpenLink(pty.slaveName().c_str(), os::LineSettings{}), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(50));
    EXPECT_EQ(reader.resetRequests(), resets) << "the port was not touched";
}

TEST_F(LinkClientTest, RequestGetsItsResponse) {
    reader.setResponder(Echo({0x11, 0x22, 0x33}));
    open();
    int len = -1;
    EXPECT_EQ(call({0xA5, 0x01, 0x02}, 3000, &len), 0);
    // The length counts the code and the status as well as the three body bytes.
    EXPECT_EQ(len, 5);
    EXPECT_EQ(Bytes(response, response + 5), (Bytes{0xA5, 0x00, 0x11, 0x22, 0x33}));
    ASSERT_TRUE(reader.waitPackets(1, milliseconds(100)));
    EXPECT_EQ(reader.packets()[0], (Bytes{0xA5, 0x01, 0x02}));
}

TEST_F(LinkClientTest, ResultIsTheReadersStatusByte) {
    reader.setResponder([](const Bytes& p) { return std::vector<Bytes>{{p[0], 197}}; });
    open();
    EXPECT_EQ(call({0xB0}), 197);
    EXPECT_EQ(response[1], 197);
}

// Packet sizes include the leading code or marker, which leaves 251 bytes of content each. A
// request of 503 is its code and 502 bytes, exactly two full packets; 504 leaves one byte over,
// sent as a third packet of 2.
struct ChainCase {
    size_t requestSize;
    std::vector<size_t> packetSizes;
};

class ChainOutTest : public LinkClientTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainOutTest, LongRequestsTravelAsAChain) {
    reader.setResponder([](const Bytes& p) {
        // Chain parts get no response, because the request is complete only with the packet that
        // carries its code.
        return p[0] == TKMTLink::kChainMarker ? std::vector<Bytes>{}
                                              : std::vector<Bytes>{{p[0], 0}};
    });
    open();
    Bytes req = request(0xA6, GetParam().requestSize);
    EXPECT_EQ(call(req), 0);
    auto packets = reader.packets();
    std::vector<size_t> sizes;
    Bytes body;
    for (size_t i = 0; i < packets.size(); ++i) {
        sizes.push_back(packets[i].size());
        bool last = i + 1 == packets.size();
        EXPECT_EQ(packets[i][0], last ? 0xA6 : TKMTLink::kChainMarker) << "packet " << i;
        // The first byte of each packet is its marker or code, so the rest joined together must
        // equal the request after its code.
        body.insert(body.end(), packets[i].begin() + 1, packets[i].end());
    }
    EXPECT_EQ(sizes, GetParam().packetSizes);
    EXPECT_EQ(body, Bytes(req.begin() + 1, req.end()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChainOutTest,
                         ::testing::Values(ChainCase{252, {252}}, ChainCase{253, {252, 2}},
                                           ChainCase{503, {252, 252}},
                                           ChainCase{504, {252, 252, 2}}),
                         [](const auto& info) { return std::to_string(info.param.requestSize); });

TEST_F(LinkClientTest, ChainedResponseIsReassembled) {
    Bytes expected{0xA7, 0x00};
    Bytes p1(252), p2(252), p3(10);
    p1[0] = p2[0] = TKMTLink::kChainMarker;
    p3[0] = 0xA7;
    // The status stands in the first part alone; in the later parts content starts right after the
    // first byte.
    p1[1] = 0x00;
    for (size_t i = 2; i < 252; ++i) p1[i] = static_cast<uint8_t>(i);
    // This part counts down while the first counts up, so parts joined in the wrong order do not
    // match.
    for (size_t i = 1; i < 252; ++i) p2[i] = static_cast<uint8_t>(255 - i);
    for (size_t i = 1; i < 10; ++i) p3[i] = static_cast<uint8_t>(0x40 + i);
    expected.insert(expected.end(), p1.begin() + 2, p1.end());
    expected.insert(expected.end(), p2.begin() + 1, p2.end());
    expected.insert(expected.end(), p3.begin() + 1, p3.end());
    reader.setResponder([p1, p2, p3](const Bytes&) { return std::vector<Bytes>{p1, p2, p3}; });
    open();
    int len = -1;
    EXPECT_EQ(call({0xA7}, 3000, &len), 0);
    // The parts add up as 2 for code and status, then 250, 251 and 9.
    ASSERT_EQ(len, 512);
    EXPECT_EQ(Bytes(response, response + 512), expected);
}

TEST_F(LinkClientTest, ResponseLongerThanTheBufferFailsWith252AndStaysInside) {
    std::vector<Bytes> parts(33, Bytes(252, 0x5A));  // 252 + 32 * 251 bytes: past 8192
    for (Bytes& p : parts) p[0] = TKMTLink::kChainMarker;
    parts.push_back(Bytes{0xA8, 0x00, 0x01});
    reader.setResponder([parts](const Bytes&) { return parts; });
    open();
    // The fill makes bytes the link wrote stand out; those past its buffer size must still hold it
    // afterwards.
    memset(response, 0xEE, sizeof response);
    int len = -1;
    const auto start = Clock::now();
    // A long time-out, so that ending well before it shows the exchange
    // failed when its last part arrived (34 packets take a while on a
    // loaded machine), not by running out of time.
    EXPECT_EQ(call({0xA8}, 10000, &len), 252);
    EXPECT_LT(Clock::now() - start, milliseconds(8000)) << "failed when the last part arrived";
    EXPECT_EQ(len, 0);
    for (size_t i = TKMTLink::kRecvBufSize; i < sizeof response; ++i) ASSERT_EQ(response[i], 0xEE);

    // The link is fine afterwards.
    reader.setResponder(Echo());
    EXPECT_EQ(call({0xA9}), 0);
}

// The reassembly buffer's two edges, reached by the final part or by a
// chain part: a response of exactly 8192 bytes is delivered whole, one byte
// more fails the exchange with 252 and nothing written to the caller.
struct BufferEdgeCase {
    const char* name;
    size_t extraChainPart;  // a 33rd chain part of this size after 32 full ones (0: none)
    size_t finalPart;       // the final part: the code and its bytes
    size_t responseLen;     // 0: the exchange fails
};

void PrintTo(const BufferEdgeCase& row, std::ostream* os) { *os << row.name; }

class BufferEdgeTest : public LinkClientTest,
                       public ::testing::WithParamInterface<BufferEdgeCase> {};

TEST_P(BufferEdgeTest, ResponseFillingTheBufferIsWholeOneByteMoreFails) {
    const BufferEdgeCase& row = GetParam();
    constexpr uint8_t kCode = 0xA8;
    std::vector<size_t> chainSizes(32, TKMTLink::kMaxPacket);
    if (row.extraChainPart > 0) chainSizes.push_back(row.extraChainPart);
    std::vector<Bytes> parts;
    // The code is counted once, and each part adds its bytes after the first. With a final part of
    // 160 that gives 8033 + 159 = 8192, and with 161 it gives 8193. In the chain part rows a final
    // part of 1 byte adds nothing, while one of 2 overruns the full buffer.
    Bytes expected{kCode};
    for (size_t i = 0; i <= chainSizes.size(); ++i) {
        const bool isFinal = i == chainSizes.size();
        Bytes part(isFinal ? row.finalPart : chainSizes[i]);
        part[0] = isFinal ? kCode : TKMTLink::kChainMarker;
        // Adding the part's index times 7 starts each part at a different value, so a missing or
        // swapped part is noticed.
        for (size_t j = 1; j < part.size(); ++j) part[j] = static_cast<uint8_t>(i * 7 + j);
        if (i == 0) part[1] = 0x00;  // the status
        expected.insert(expected.end(), part.begin() + 1, part.end());
        parts.push_back(part);
    }
    reader.setResponder([parts](const Bytes&) { return parts; });
    open();
    memset(response, 0xEE, sizeof response);
    int len = -1;
    const int rc = call({kCode}, 3000, &len);
    // The bytes behind the buffer are checked whether the exchange succeeds or fails.
    for (size_t i = TKMTLink::kRecvBufSize; i < sizeof response; ++i) ASSERT_EQ(response[i], 0xEE);
    if (row.responseLen > 0) {
        // Checks the row's own arithmetic before the link is judged by it.
        ASSERT_EQ(expected.size(), row.responseLen);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(len, static_cast<int>(row.responseLen));
        EXPECT_EQ(Bytes(response, response + len), expected);
        return;
    }
    EXPECT_EQ(rc, 252);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(std::count(response, response + sizeof response, 0xEE),
              static_cast<long>(sizeof response))
        << "a refused response reached the caller's buffer";
    reader.setResponder(Echo());
    EXPECT_EQ(call({0xA9}), 0) << "the link is fine afterwards";
}

// 32 full chain parts carry 1 + 32 * 251 = 8033 bytes of the response.
INSTANTIATE_TEST_SUITE_P(Rows, BufferEdgeTest,
                         ::testing::Values(BufferEdgeCase{"FinalPartFillsTheBuffer", 0, 160, 8192},
                                           BufferEdgeCase{"FinalPartOneByteMore", 0, 161, 0},
                                           BufferEdgeCase{"ChainPartFillsTheBuffer", 160, 1, 8192},
                                           BufferEdgeCase{"ChainPartOneByteMore", 161, 1, 0},
                                           BufferEdgeCase{"FullBufferThenAFinalByte", 160, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stray packet arrives first with code 0x77. Had the call taken it, the result would be 5 and
// the length 2, instead of 0 and 3.
TEST_F(LinkClientTest, PacketsOfOtherExchangesAreIgnored) {
    reader.setResponder([](const Bytes& p) {
        return std::vector<Bytes>{{0x77, 0x05}, {p[0], 0x00, 0x42}};
    });
    open();
    int len = -1;
    EXPECT_EQ(call({0xAA}, 3000, &len), 0);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(response[2], 0x42);
}

// The reader has no responder here, so the two bytes that come back are made on the host's side
// without waiting for a response.
TEST_F(LinkClientTest, Request2CIsNotAnswered) {
    open();
    memset(response, 0xEE, sizeof response);
    int len = -1;
    const auto start = Clock::now();
    EXPECT_EQ(call({0x2C, 0x01}, 3000, &len), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_EQ(len, 2);
    EXPECT_EQ(response[0], 0x2C);
    EXPECT_EQ(response[1], 0x00);
    // The call may return before the reader has the packet, so the test waits for it.
    EXPECT_TRUE(reader.waitPackets(1, milliseconds(1000))) << "the request was still sent";
}

// The reader still acknowledges the request on the link; what is missing is the response packet,
// so the link itself stays up.
TEST_F(LinkClientTest, SilentReaderGives252AfterTheTimeOut) {
    open();  // the responder answers nothing
    int len = -1;
    const auto start = Clock::now();
    EXPECT_EQ(call({0xAB}, 300, &len), 252);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(1000));
    EXPECT_EQ(len, 0);

    // A late answer to it is dropped; the next exchange gets its own.
    reader.sendPacket({0xAB, 0x00});
    reader.setResponder(Echo({0x01}));
    EXPECT_EQ(call({0xAC}, 3000, &len), 0);
    EXPECT_EQ(response[0], 0xAC);
}

// No handshake frame is answered, so the open has to run through its full wait of about 4 seconds
// before it fails.
TEST_F(LinkClientTest, OpenTimesOutWith253WhenTheReaderIsSilent) {
    reader.setSilent(true);
    const auto start = Clock::now();
    EXPECT_EQ(link.OpenLink(pty.slaveName().c_str(), os::LineSettings{}), 253);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(4000));
    EXPECT_LT(took, milliseconds(4500));
    EXPECT_FALSE(link.Connected());
}

TEST_F(LinkClientTest, ReopenReportsCause2BeforeTheNewHandshake) {
    reader.setResponder(Echo());
    open();
    EXPECT_EQ(link.CloseLink(), 0);
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(call({0xA5}), 253);
    open();
    // The list is compared after the second open, so the test fixes the order, with 2 between the
    // two link-ups, and not the call during which 2 was reported.
    EXPECT_EQ(link.causes(), (std::vector<int>{0, 2, 0}));
    EXPECT_EQ(call({0xA5}), 0);
}

class TracedLinkTest : public LinkClientTest {
protected:
    TracedLinkTest() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        // Each test gets a directory of its own.
        char dirTemplate[] = "/tmp/linktraceXXXXXX";
        dir_ = mkdtemp(dirTemplate);
        file_ = dir_ + "/trace.txt";
    }
    ~TracedLinkTest() override {
        // The file goes first, because rmdir removes only an empty directory.
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    std::vector<std::string> messages() {
        std::ifstream in(file_, std::ios::binary);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            // getline strips the line feed but leaves a carriage return, which would break the
            // exact comparisons.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A line of 22 characters or fewer has nothing after a time stamp and is kept whole.
            out.push_back(line.size() > 22 ? line.substr(22) : line);  // after the time stamp
        }
        return out;
    }
    size_t countOf(const std::string& message) {
        auto m = messages();
        return static_cast<size_t>(std::count(m.begin(), m.end(), message));
    }
    std::string dir_;
    std::string file_;
};

TEST_F(TracedLinkTest, LinkDownWritesBadCommsStatusOnce) {
    link.SetLogging(1, file_.c_str());
    link.SetLogFileOn(true);
    open();
    // Silence must come before the reset: the reader still sends the reset, which takes the link
    // down, but leaves the host's new handshake unanswered, so the link stays down for both calls.
    reader.setSilent(true);
    reader.sendResetRequest();
    ASSERT_TRUE(link.waitCause(1, milliseconds(1000)));
    EXPECT_TRUE(link.Connected()) << "the connection stays requested";
    EXPECT_EQ(call({0xA5}, 100), 252);
    EXPECT_EQ(call({0xA5}, 100), 252);
    // Two calls failed on the same broken link, yet the trace holds the message once.
    EXPECT_EQ(countOf("Bad Comms Status: 1 in PXDTransmit"), 1u);
}

TEST_F(TracedLinkTest, LevelTwoTracesTheExchangeAndThePreMessageFirst) {
    reader.setResponder(Echo());
    link.SetLogging(2, file_.c_str());
    // The message is given before the trace file is switched on, so it has to be kept and written
    // right after the opening line.
    link.PreLogMsg("lane 7 starting");
    link.SetLogFileOn(true);
    open();
    EXPECT_EQ(call({0xA5, 0x10}), 0);
    link.CloseLink();
    auto m = messages();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0], "Logfile:" + file_ + " Opened For Trace");
    EXPECT_EQ(m[1], "lane 7 starting");
    // The handshake takes three frames: the host's C0, the reader's C1 and the host's 41. The byte
    // after STX is the length, here 1 for the control byte alone.
    EXPECT_EQ(countOf("Send(05):<STX> 01 C0 C0 <ETX>"), 1u);
    EXPECT_EQ(countOf("Recv(05):<STX> 01 C1 C1 <ETX>"), 1u);
    EXPECT_EQ(countOf("Send(05):<STX> 01 41 41 <ETX>"), 1u);
    // The length 3 covers the control byte and two data bytes. It equals ETX, so a DLE precedes
    // it, and the data byte 10 is itself DLE and is doubled. The check byte is the exclusive or of
    // control and data: 00 ^ A5 ^ 10 = B5. The 9 counts the bytes on the line, escapes included.
    EXPECT_EQ(countOf("Send(09):<STX> <DLE> 03 00 A5 <DLE> <DLE> B5 <ETX>"), 1u);
    EXPECT_EQ(countOf("Recv(05):<STX> 01 40 40 <ETX>"), 1u);
    EXPECT_EQ(countOf("Recv(08):<STX> <DLE> 03 00 A5 00 A5 <ETX>"), 1u);
    EXPECT_EQ(m.back(), "Trace To File is OFF");
}

TEST(LinkLifecycle, DestroyingTheLinkStopsEveryThreadAndClosesThePort) {
    PtyPair pty;
    FakeReader reader(pty);
    reader.setResponder(Echo());
    // The counts are taken once the pty and the reader's thread exist, so a later difference
    // belongs to the link.
    const int threads = threadCount();
    const int fds = fdCount();
    {
        TKMTLink link(true);
        ASSERT_EQ(link.OpenLink(pty.slaveName().c_str(), os::LineSettings{}), 0);
        BYTE resp[TKMTLink::kRecvBufSize];
        const BYTE req[] = {0xA5};
        ASSERT_EQ(link.LinkAPI(req, 1, resp, 3000), 0);
        // Counted after a completed exchange, when the link's threads are all running.
        EXPECT_EQ(threadCount(), threads + 3) << "receive, delivery and tick threads";
        EXPECT_EQ(fdCount(), fds + 2) << "the device and the receive thread's wake-up event";
    }
    // The thread count is polled until it falls back, while the descriptors must already be closed
    // by then.
    EXPECT_TRUE(eventually([&] { return threadCount() == threads; })) << threadCount();
    EXPECT_EQ(fdCount(), fds);
}

// There is no reader here: the open fails on the device name, and neither a thread nor a
// descriptor may remain after it.
TEST(LinkLifecycle, DestroyingALinkThatNeverCameUpClosesThePort) {
    PtyPair pty;
    const int threads = threadCount();
    const int fds = fdCount();
    {
        TKMTLink link(true);
        link.CloseLink();  // ignored: never connected
        EXPECT_EQ(link.OpenLink("no-such-device-here", os::LineSettings{}), 253);
    }
    EXPECT_TRUE(eventually([&] { return threadCount() == threads; }));
    EXPECT_EQ(fdCount(), fds);
}

// The facade was never connected, so a write has to fail at once with -1, and a disconnect must
// leave it as it was.
TEST(Facade, WriteBeforeTheLinkIsUpIsRefused) {
    TKMTProtocol facade(nullptr);
    const BYTE p[] = {0xA5};
    EXPECT_EQ(facade.Write(p, 1), -1);
    facade.SetConnect(false);  // ignored
    EXPECT_FALSE(facade.GetConnect());
}

}  // namespace
}  // namespace linktest

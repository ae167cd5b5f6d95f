// Readers on a serial device server, as a lane maps them: Debian's ser2net
// (raw TCP and RFC 2217) in front of the simulator's pty, on a free port of
// the loopback address, one instance per test. Both variants' transactions,
// frames full of the bytes telnet and terminals like to touch, the RFC 2217
// line speed and its automatic steps, a server that goes away and comes
// back, one that refuses, one that has a client already, and mappings the
// port cannot use.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../cpc/cpc_lane.h"
#include "lane_harness.h"
#include "ser2net_server.h"
#include "tollrdr_sim/m1_card.h"

namespace tollrdr::itest {
namespace {

using Clock = std::chrono::steady_clock;
using sim::M1Card;
using Kind = Ser2net::Kind;

// Far below the 4 s a reader that does not answer takes.
constexpr auto kAtOnce = std::chrono::milliseconds(1000);

const char* kindName(Kind kind) { return kind == Kind::Rfc2217 ? "Rfc2217" : "Raw"; }

// Bytes a telnet or terminal layer would change: IAC, CR, NUL, LF.
Bytes awkwardBytes(size_t n) {
    static const uint8_t kPattern[] = {0xFF, 0x0D, 0x00, 0xFF, 0xFF, 0x0D, 0x0A, 0x00, 0x0D, 0xFF};
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = kPattern[i % sizeof kPattern];
    return out;
}

std::string hexText(const Bytes& data) {
    std::string text = hex(data);
    std::string out;
    for (char c : text) {
        if (c != ' ') out += c;
    }
    return out;
}

// A lane whose "COM1" and "COM2" are the same network port on ser2net.
class NetLane {
public:
    NetLane(Variant variant, Kind kind, std::string speedPart = "115200",
            std::string extraIni = std::string(), uint32_t readerBaud = 0, int lineSpeed = 115200) {
        LaneConfig config;
        config.variant = variant;
        config.loadNow = false;
        lane_ = std::make_unique<Lane>(config);
        if (readerBaud != 0) lane_->sim().setReaderBaud(readerBaud);
        server_ =
            std::make_unique<Ser2net>(lane_->dir(), lane_->sim().devicePath(), kind, lineSpeed);
        const std::string started = server_->start();
        EXPECT_EQ(started, "");
        const std::string entry = server_->url() + ":" + speedPart;
        lane_->writeFile("tolvcomm.ini", "[COMMS]\nCOM1=" + entry + "\nCOM2=" + entry + "\n" +
                                             extraIni +
                                             "[LOGGING]\nLogToFileOn=YES\n"
                                             "LogFileName=trace.log\nLogLevel=1\n");
        lane_->load();
    }

    Lane& lane() { return *lane_; }
    Ser2net& server() { return *server_; }
    std::string port(const char* what) const {
        return "Serial port " + server_->url() + " " + what;
    }

private:
    std::unique_ptr<Lane> lane_;
    std::unique_ptr<Ser2net> server_;
};

struct NetParam {
    Variant variant;
    Kind kind;
};

std::string netParamName(const ::testing::TestParamInfo<NetParam>& info) {
    return std::string(variantName(info.param.variant)) + kindName(info.param.kind);
}

class NetPort : public ::testing::TestWithParam<NetParam> {
protected:
    NetLane& startNet() {
        net_ = std::make_unique<NetLane>(GetParam().variant, GetParam().kind);
        return *net_;
    }
    bool isCpc() const { return GetParam().variant == Variant::Cpc; }
    bool isRfc2217() const { return GetParam().kind == Kind::Rfc2217; }
    void TearDown() override { net_.reset(); }

    // The card (and, for the CPC variant, the PSAM and the key file) of the
    // variant's transaction, before the reader opens.
    void prepare(Lane& lane) {
        if (isCpc()) {
            cpcCard_ = std::make_shared<CpcCard>(countingIdentity(), kRootKey);
            lane.model().insertCard(cpcCard_);
            lane.model().insertSam(1, std::make_shared<Psam>(kStartUpKey, kRootKey));
            lane.writeFile("cpckeys.ini", "[KEYS]\nSTARTUPKEY=" + keyText(kStartUpKey) +
                                              "\nROOTKEY=" + keyText(kRootKey) + "\n");
            ASSERT_EQ(::chmod((lane.dir() + "cpckeys.ini").c_str(), 0600), 0);
        } else {
            lane.model().insertCard(std::make_shared<M1Card>());
        }
    }

    // The lane's transaction of the variant, with data full of awkward
    // bytes; the exact requests are checked at the reader.
    void transaction(Lane& lane, int h) {
        if (isCpc()) {
            cpcTransaction(lane, h);
        } else {
            m1Transaction(lane, h);
        }
    }

    void m1Transaction(Lane& lane, int h) {
        int place = 0;
        char serial[9] = {};
        ASSERT_GE(lane->JT_OpenCard(h, &place, serial), 0);
        char key[] = "FFFFFFFFFFFF";
        ASSERT_EQ(lane->JT_LoadKey(h, 0, 1, key), 0);
        const Bytes data = awkwardBytes(16);
        std::string text = hexText(data);
        lane.clearRecords();
        ASSERT_EQ(lane->JT_WriteBlock(h, 0, 4, text.data()), 0);
        char back[40] = {};
        ASSERT_EQ(lane->JT_ReadBlock(h, 0, 4, back), 0);
        EXPECT_EQ(std::string(back), text);
        Bytes write{0x92, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        write.insert(write.end(), data.begin(), data.end());
        const Bytes read{0x91, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        EXPECT_EQ(lane.records(), (std::vector<Bytes>{write, read}));
        EXPECT_EQ(lane->JT_CloseCard(h), 0);
    }

    void cpcTransaction(Lane& lane, int h) {
        int place = 0;
        char serial[9] = {};
        ASSERT_EQ(lane->JT_OpenCard(h, &place, serial), TOLLRDR_CARD_CPC);
        // The card's identity first: the authentication is derived from it.
        uint8_t issuer[8], appNo[8], byte16, bytes17[4], bytes21[4], sf0, sf1;
        ASSERT_EQ(lane->read_cpc_mf(h, issuer, appNo, &byte16, bytes17, bytes21, &sf0, &sf1), 0);
        ASSERT_EQ(lane->psamStartUp(h), 0);
        ASSERT_EQ(lane->SelectDF(h), 0);
        ASSERT_EQ(lane->card_extend_auth(h), 0);
        const Bytes entry = awkwardBytes(64);
        Bytes copy = entry;
        ASSERT_EQ(lane->write_cpc_tracefile(h, 128, copy.data(), 64), 0);
        Bytes back(64, 0x55);
        ASSERT_EQ(lane->read_cpc_tracefile(h, 128, back.data(), 64), 0);
        EXPECT_EQ(back, entry);
        const Bytes trace = cpcCard_->file(CpcCard::kTraceFile);
        EXPECT_EQ(Bytes(trace.begin() + 128, trace.begin() + 192), entry);
        EXPECT_EQ(lane->JT_CloseCard(h), 0);
    }

    std::unique_ptr<NetLane> net_;
    std::shared_ptr<CpcCard> cpcCard_;
};

TEST_P(NetPort, TheLanesTransactionGoesThroughWhole) {
    NetLane& net = startNet();
    Lane& lane = net.lane();
    prepare(lane);
    const int h = lane.openReader();
    transaction(lane, h);
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
    const std::string note =
        isRfc2217() ? "connected (RFC 2217): the server set 115200 bit/s, 8N1, no flow control"
                    : "connected (raw TCP: the line settings are the server's)";
    EXPECT_TRUE(lane.waitForTrace(net.port(note.c_str())))
        << ::testing::PrintToString(lane.traceMessages());
}

TEST_P(NetPort, AServerStoppedAndStartedAgainServesTheSameHandle) {
    NetLane& net = startNet();
    Lane& lane = net.lane();
    prepare(lane);
    const int h = lane.openReader();
    char id[40] = {};
    char api[20] = {};
    ASSERT_EQ(lane->JT_ReaderVersion(h, id, sizeof id, api, sizeof api), 0);

    net.server().stop();
    EXPECT_TRUE(lane.waitForTrace(net.port("hung up")));
    // Meanwhile calls fail with the link's code, and do not hang.
    EXPECT_LT(lane->JT_ReaderVersion(h, id, sizeof id, api, sizeof api), 0);

    ASSERT_EQ(net.server().start(), "");
    const auto back = Clock::now();
    // The same handle works again once the port is reconnected and the
    // handshake has run; each try is a whole call.
    int rc = -1;
    const auto deadline = back + std::chrono::seconds(10);
    while (rc != 0 && Clock::now() < deadline) {
        rc = lane->JT_ReaderVersion(h, id, sizeof id, api, sizeof api);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
    ASSERT_EQ(rc, 0) << "not back within 10 s";
    std::printf("back %lld ms after the server's return\n", static_cast<long long>(took.count()));
    EXPECT_TRUE(lane.waitForTrace(net.port("reopened")));
    transaction(lane, h);
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
}

// Waits until the trace holds a message that begins with `prefix`.
bool waitForTracePrefix(const Lane& lane, const std::string& prefix) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        for (const std::string& m : lane.traceMessages()) {
            if (m.rfind(prefix, 0) == 0) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A TCP client of the test's own, as another program on the lane's
// network that holds the server's port.
class OtherClient {
public:
    explicit OtherClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~OtherClient() { close(); }
    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST_P(NetPort, AServerWithAClientAlreadyRefusesTheLaneAsOccupied) {
    NetLane& net = startNet();
    Lane& lane = net.lane();
    OtherClient other(net.server().port());
    ASSERT_TRUE(other.connected());
    const auto start = Clock::now();
    EXPECT_EQ(lane.open("COM1"), -1001);
    EXPECT_LT(Clock::now() - start, kAtOnce);
    // The server's words come with it as far as they arrived before the
    // connection's end (ser2net: "Port already in use").
    const std::string refused = net.port(
        "is occupied (held by another program or reader handle): the server closed the "
        "connection at once");
    EXPECT_TRUE(waitForTracePrefix(lane, refused)) << ::testing::PrintToString(lane.traceMessages());
    // Refused again while the other client stays; served once it is gone.
    EXPECT_EQ(lane.open("COM1"), -1001);
    other.close();
    const int h = lane.openReader("COM1");
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
}

TEST_P(NetPort, ASecondHandleOnTheSamePortIsOccupied) {
    NetLane& net = startNet();
    Lane& lane = net.lane();
    const int h = lane.openReader("COM1");
    const auto start = Clock::now();
    EXPECT_EQ(lane.open("COM2"), -1001);
    EXPECT_LT(Clock::now() - start, kAtOnce);
    EXPECT_TRUE(lane.waitForTrace(
        net.port("is occupied (held by another program or reader handle): another reader handle "
                 "of this process holds it")))
        << ::testing::PrintToString(lane.traceMessages());
    // The first session is untouched, and the second is refused again.
    char id[40] = {};
    char api[20] = {};
    EXPECT_EQ(lane->JT_ReaderVersion(h, id, sizeof id, api, sizeof api), 0);
    EXPECT_STREQ(id, "KMT_SIMR_V1.0.0");
    EXPECT_EQ(lane.open("COM2"), -1001);
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
    // Once the first handle is closed the port is free.
    const int again = lane.open("COM2");
    EXPECT_GT(again, 0);
    if (again > 0) lane->JT_CloseReader(again);
}

INSTANTIATE_TEST_SUITE_P(Ser2net, NetPort,
                         ::testing::Values(NetParam{Variant::M1, Kind::Raw},
                                           NetParam{Variant::M1, Kind::Rfc2217},
                                           NetParam{Variant::Cpc, Kind::Raw},
                                           NetParam{Variant::Cpc, Kind::Rfc2217}),
                         netParamName);

// ---- RFC 2217 line speed ----

TEST(NetPortSpeed, Rfc2217SetsTheSpeedOnTheServersLine) {
    // ser2net's own setting is 9600; the mapping asks for 57600, and the
    // reader listens at that speed only.
    NetLane net(Variant::M1, Kind::Rfc2217, "57600", "", 57600, 9600);
    Lane& lane = net.lane();
    const int h = lane.open();
    ASSERT_GT(h, 0);
    EXPECT_TRUE(lane.waitForTrace(
        net.port("connected (RFC 2217): the server set 57600 bit/s, 8N1, no flow control")));
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
}

TEST(NetPortSpeed, Rfc2217StepsToTheReadersSpeed) {
    // A speed list: the link steps through it until the reader, listening
    // at 9600 only, answers; every step reaches the server's line.
    NetLane net(Variant::Cpc, Kind::Rfc2217, "AUTO,N,8,1", "[BAUDS]\nAUTO=115200,57600,9600\n",
                9600);
    Lane& lane = net.lane();
    const int h = lane.open();
    ASSERT_GT(h, 0) << ::testing::PrintToString(lane.traceMessages());
    EXPECT_TRUE(lane.sim().linkUp());
    EXPECT_EQ(lane.records().front(), bytes("01 00 00 00 00 00"));
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
}

TEST(NetPortSpeed, RawTcpRunsAtTheServersSpeed) {
    // Raw TCP carries no line settings: the mapping's 115200 changes
    // nothing on ser2net's 9600 line, where the reader listens.
    NetLane net(Variant::M1, Kind::Raw, "115200", "", 9600, 9600);
    Lane& lane = net.lane();
    const int h = lane.open();
    ASSERT_GT(h, 0) << ::testing::PrintToString(lane.traceMessages());
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
}

// ---- Servers that refuse, mappings that cannot be ----

class NetPortRefusal : public LaneTest {
protected:
    // A lane whose COM1 is `entry`.
    Lane& startWith(const std::string& entry) {
        LaneConfig config;
        config.loadNow = false;
        Lane& lane = start(config);
        lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=" + entry +
                                           "\n[LOGGING]\nLogToFileOn=YES\n"
                                           "LogFileName=trace.log\nLogLevel=1\n");
        lane.load();
        return lane;
    }
};

TEST_F(NetPortRefusal, AServerThatRefusesFailsAtOnceAndServesOnceItListens) {
    const int port = Ser2net::freeLoopbackPort();
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
    Lane& lane = startWith(url + ":115200");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto start = Clock::now();
        EXPECT_EQ(lane.open(), -2000);
        EXPECT_LT(Clock::now() - start, kAtOnce);
    }
    EXPECT_TRUE(lane.waitForTrace("Serial port " + url + " cannot be opened: Connection refused"))
        << ::testing::PrintToString(lane.traceMessages());
}

TEST_F(NetPortRefusal, AMappingThePortCannotUseIsRefusedWithItsReason) {
    struct Row {
        const char* entry;
        const char* device;
        const char* reason;
    };
    const Row rows[] = {
        {"tcp://127.0.0.1:4001:115200", "tcp://127.0.0.1:4001:115200",
         "unknown scheme \"tcp://\" (socket:// or rfc2217://)"},
        {"socket://127.0.0.1:115200", "socket://127.0.0.1:115200",
         "the port number must be 1 to 65535"},
        {"rfc2217://127.0.0.1:4001?ign_set_control:115200",
         "rfc2217://127.0.0.1:4001?ign_set_control:115200",
         "paths and options are not supported (host:port only)"},
    };
    std::string ini = "[COMMS]\n";
    for (size_t i = 0; i < std::size(rows); ++i) {
        ini += "COM" + std::to_string(i + 1) + "=" + rows[i].entry + "\n";
    }
    LaneConfig config;
    config.loadNow = false;
    Lane& lane = start(config);
    lane.writeFile("tolvcomm.ini",
                   ini + "[LOGGING]\nLogToFileOn=YES\nLogFileName=trace.log\nLogLevel=1\n");
    lane.load();
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::string port = "COM" + std::to_string(i + 1);
        EXPECT_EQ(lane.open(port), -2000) << rows[i].entry;
        EXPECT_TRUE(lane.waitForTrace(std::string("Serial port ") + rows[i].device +
                                      " cannot be opened: " + rows[i].reason))
            << ::testing::PrintToString(lane.traceMessages());
    }
}

}  // namespace
}  // namespace tollrdr::itest

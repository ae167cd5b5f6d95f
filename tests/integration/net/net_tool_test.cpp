// "tollrdr doctor" and "tollrdr ports" on a reader behind Debian's ser2net
// (loopback only): the doctor walks the network port's chain (the URL, name
// resolution, the TCP connect, the RFC 2217 negotiation and the speed the
// server set, then the reader) and stops at the link that is broken; ports
// lists the network ports of tolvcomm.ini.
#include "ser2net_server.h"
#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

using itest::Ser2net;

std::string checkLine(const std::string& out, const std::string& check) {
    for (const std::string& l : lines(out)) {
        if (l.rfind(check + " ", 0) == 0) return l;
    }
    return "";
}

void mapTo(ToolLane& lane, const std::string& entry) {
    lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=" + entry + "\n");
}

TEST(NetTool, DoctorWalksAnRfc2217PortToTheReader) {
    ToolLane lane("m1");
    Ser2net server(lane.dir() + "/", lane.sim().devicePath(), Ser2net::Kind::Rfc2217, 9600);
    ASSERT_EQ(server.start(), "");
    mapTo(lane, server.url() + ":115200");
    const ProgramRun run = lane.tool("m1", {"doctor"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(checkLine(run.out, "url"), "url      ok      " + server.url() + " (RFC 2217)");
    EXPECT_EQ(checkLine(run.out, "resolve"), "resolve  ok      127.0.0.1 is 127.0.0.1");
    EXPECT_EQ(checkLine(run.out, "connect"),
              "connect  ok      127.0.0.1:" + std::to_string(server.port()) + " accepts (TCP)");
    EXPECT_EQ(checkLine(run.out, "rfc2217"),
              "rfc2217  ok      asked for 115200 bit/s, 8N1; the server set 115200 bit/s");
    EXPECT_EQ(checkLine(run.out, "reader").rfind("reader   ok", 0), 0u) << run.out;
    EXPECT_EQ(checkLine(run.out, "device"), "");  // no tty checks on a network port
}

TEST(NetTool, DoctorStopsAtTheBrokenLink) {
    ToolLane lane("m1");
    struct Row {
        std::string entry;
        std::string check;
        std::string words;
    };
    const int free = Ser2net::freeLoopbackPort();
    Ser2net raw(lane.dir() + "/", lane.sim().devicePath(), Ser2net::Kind::Raw);
    ASSERT_EQ(raw.start(), "");
    const Row rows[] = {
        {"socket://127.0.0.1:" + std::to_string(free) + ":115200", "connect",
         "Connection refused"},
        {"rfc2217://no-such-host.invalid:4001:115200", "resolve", "cannot be resolved"},
        {"tcp://127.0.0.1:4001:115200", "url", "unknown scheme"},
        // A raw port mapped as RFC 2217: nothing answers the negotiation.
        {"rfc2217://127.0.0.1:" + std::to_string(raw.port()) + ":115200", "rfc2217",
         "map it as socket://"},
    };
    for (const Row& row : rows) {
        mapTo(lane, row.entry);
        const ProgramRun run = lane.tool("m1", {"doctor"});
        EXPECT_EQ(run.status, 1) << row.entry << run.out;
        const std::string line = checkLine(run.out, row.check);
        EXPECT_NE(line.find("FAILED"), std::string::npos) << row.entry << run.out;
        EXPECT_NE(line.find(row.words), std::string::npos) << row.entry << run.out;
        EXPECT_EQ(checkLine(run.out, "reader"), "") << row.entry;
    }
}

TEST(NetTool, PortsListsTheNetworkPorts) {
    ToolLane lane("none");
    lane.writeFile("tolvcomm.ini",
                   "[COMMS]\nCOM1=rfc2217://ds-lane7.local:4001:115200\n"
                   "COM2=socket://ds-lane7.local:4002:9600\nCOM3=rfc2217://ds-lane7.local:4001:115200\n");
    const ProgramRun run = lane.tool("m1", {"ports"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("rfc2217://ds-lane7.local:4001 network port, RFC 2217; ports COM1 "
                           "(115200 baud), COM3 (115200 baud)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("socket://ds-lane7.local:4002 network port, raw TCP; ports COM2 (9600 baud)"),
              std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace tollrdr::tooltest

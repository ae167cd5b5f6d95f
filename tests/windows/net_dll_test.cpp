// The Windows builds' network port under wine: Debian's ser2net (started by
// tollrdr-wine-host on a free port of 127.0.0.1) in front of the
// simulator's pty, mapped in "TOLVCOMM.INI" as a COM port's URL. Both
// variants' DLLs over raw TCP and RFC 2217, M1 blocks full of the bytes
// telnet would touch, and a server stopped and started again under an open
// handle.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dll_case.h"
#include "harness.h"
#include "sim_control.h"
#include "win_checks.h"

namespace {

using wintest::DllCase;
using wintest::SimControl;

constexpr int kPort = 7;
constexpr int kWaitMs = 3000;
// IAC, CR, NUL and LF all through one block.
constexpr char kAwkwardBlock[] = "FF0D00FFFF0D0A000DFFFF0D00FFFF0D";

// Starts ser2net of `kind` in front of COM7's simulator and maps COM7 to it;
// the URL, or "" when ser2net did not start.
std::string mapNetPort(SimControl& sim, DllCase& dll, const char* kind) {
    const auto words = sim.words(std::string("net ") + std::to_string(kPort) + " " + kind);
    if (words.size() != 1) return std::string();
    const std::string url =
        std::string(std::string(kind) == "raw" ? "socket" : "rfc2217") + "://127.0.0.1:" + words[0];
    const std::string entry = "COM7=" + url + ":115200";
    dll.writeFile("TOLVCOMM.INI",
                  wintest::ini({"[COMMS]", entry.c_str(), "[LOGGING]", "LogToFileOn=yes",
                                "LogFileName=trace.txt", "LogLevel=1"}));
    return url;
}

int versionCall(const wintest::TollApi& api, int h) {
    char id[40] = {};
    char version[20] = {};
    return api.JT_ReaderVersion(h, id, sizeof id, version, sizeof version);
}

void m1Transaction(SimControl& sim, const wintest::TollApi& api, int h) {
    int place = 0;
    char serial[9] = {};
    CHECK_EQ(api.JT_OpenCard(h, &place, serial), 1);
    CHECK_EQ(api.JT_LoadKey(h, 0, 1, const_cast<char*>("FFFFFFFFFFFF")), 0);
    sim.clear(kPort);
    char data[sizeof kAwkwardBlock];
    std::memcpy(data, kAwkwardBlock, sizeof data);
    CHECK_EQ(api.JT_WriteBlock(h, 0, 4, data), 0);
    const auto recs = sim.waitRecords(kPort, 1, kWaitMs);
    REQUIRE(recs.size() == 1);
    CHECK_EQ(recs[0], std::string("9204FFFFFFFFFFFF00") + kAwkwardBlock);
    CHECK_EQ(sim.send("m1block 7 4"), std::string("OK ") + kAwkwardBlock);
    char back[33] = {};
    CHECK_EQ(api.JT_ReadBlock(h, 0, 4, back), 0);
    CHECK_EQ(std::string(back), std::string(kAwkwardBlock));
    CHECK_EQ(api.JT_CloseCard(h), 0);
}

void m1OverNetwork(const char* kind, const char* note) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "m1"));
    DllCase dll("tollrdr_m1.dll", std::string("net_m1_") + kind);
    const std::string url = mapNetPort(sim, dll, kind);
    REQUIRE(!url.empty());
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, const_cast<char*>("COM7"));
    REQUIRE(h > 0);
    m1Transaction(sim, api, h);
    CHECK_EQ(api.JT_CloseReader(h), 0);
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    CHECK(wintest::contains(messages, "Serial port " + url + " " + note));
}

TEST_CASE(m1_transaction_over_rfc2217) {
    m1OverNetwork("rfc2217",
                  "connected (RFC 2217): the server set 115200 bit/s, 8N1, no flow control");
}

TEST_CASE(m1_transaction_over_raw_tcp) {
    m1OverNetwork("raw", "connected (raw TCP: the line settings are the server's)");
}

TEST_CASE(cpc_reader_session_over_rfc2217) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpc"));
    DllCase dll("tollrdr_cpc.dll", "net_cpc");
    REQUIRE(!mapNetPort(sim, dll, "rfc2217").empty());
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, const_cast<char*>("COM7"));
    REQUIRE(h > 0);
    CHECK_EQ(versionCall(api, h), 0);
    int place = 0;
    char serial[9] = {};
    CHECK_EQ(api.JT_OpenCard(h, &place, serial), 2);
    CHECK_EQ(api.JT_CloseCard(h), 0);
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

// ser2net goes away under an open handle and comes back: the handle works
// again once the port has reconnected and the handshake has run.
TEST_CASE(a_server_that_restarts_serves_the_same_handle) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "m1"));
    DllCase dll("tollrdr_m1.dll", "net_restart");
    const std::string url = mapNetPort(sim, dll, "rfc2217");
    REQUIRE(!url.empty());
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, const_cast<char*>("COM7"));
    REQUIRE(h > 0);
    CHECK_EQ(versionCall(api, h), 0);
    REQUIRE(sim.ok("netstop 7"));
    CHECK(versionCall(api, h) < 0);
    REQUIRE(sim.ok("netstart 7"));
    const DWORD back = GetTickCount();
    int rc = -1;
    while (rc != 0 && GetTickCount() - back < 10000) rc = versionCall(api, h);
    CHECK_EQ(rc, 0);
    std::printf("figure windows_net_back_ms %lu\n",
                static_cast<unsigned long>(GetTickCount() - back));
    m1Transaction(sim, api, h);
    CHECK_EQ(api.JT_CloseReader(h), 0);
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    CHECK(wintest::contains(messages, "Serial port " + url + " hung up"));
    CHECK(wintest::contains(messages, "Serial port " + url + " reopened"));
}

}  // namespace
int main(int argc, char** argv) { return wintest::runAll(argc, argv); }

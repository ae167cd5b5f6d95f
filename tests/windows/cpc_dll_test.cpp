// tollrdr_cpc.dll under wine against the simulator: the version resource,
// the opening sequence with the card mode, the Windows defaults (no RF reset
// after a card close, the write refusal of identifier high byte 0), the
// pass card's identity, the PSAM start-up and both authentications with a
// key file in the library's directory, the first-use record and the trace's
// version line.
#include <windows.h>

#include <cstring>
#include <ctime>

#include "dll_case.h"
#include "harness.h"
#include "sim_control.h"
#include "win_checks.h"

namespace {

using wintest::DllCase;
using wintest::SimControl;

constexpr const char* kDll = "tollrdr_cpc.dll";
constexpr int kPort = 5;
constexpr int kWaitMs = 3000;
char kPortName[] = "COM5";

// The simulator's pass card and PSAM use these test keys.
const char* const kKeyFile[] = {"[KEYS]", "STARTUPKEY=00112233445566778899AABBCCDDEEFF",
                                "ROOTKEY=0123456789ABCDEFFEDCBA9876543210"};

TEST_CASE(version_resource_and_version_text) {
    DllCase dll(kDll, "cpc_version");
    REQUIRE(dll.load());
    const wintest::FileVersion v = wintest::readFileVersion(dll.path(kDll));
    CHECK_EQ(v.fileVersion, std::string("3.0.0.6"));
    CHECK_EQ(v.fixed, std::string("3.0.0.6"));
    CHECK(!v.description.empty());
    char text[64] = {};
    CHECK_EQ(dll.api().JT_GetVersion(text, sizeof text), 0);
    CHECK_EQ(std::string(text), std::string("DLL_KMT_V3.0.0.6"));
    CHECK(dll.api().JT_DOpenCard != nullptr);
    CHECK(dll.api().JT_DCloseCard != nullptr);
}

TEST_CASE(open_sends_the_card_mode_and_records_first_use) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpc"));
    DllCase dll(kDll, "cpc_open");
    dll.writeFile("TOLVCOMM.INI", wintest::ini({"[LOGGING]", "LogToFileOn=YES",
                                                "LogFileName=trace.txt", "LogLevel=1"}));
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const unsigned before = static_cast<unsigned>(std::time(nullptr));
    int h = api.JT_OpenReader(0, kPortName);
    CHECK_EQ(h, 1);
    const auto recs = sim.waitRecords(kPort, 2, kWaitMs);
    REQUIRE(recs.size() >= 2);
    CHECK_EQ(recs[0], std::string("010000000000"));
    CHECK_EQ(recs[1], std::string("2A0101"));  // no [SECURITY]: mode 1, SAM first
    CHECK_EQ(api.JT_CloseReader(h), 0);

    const int first = wintest::iniInt(dll.path("Tavisk.INI"), "READER", "5", 0);
    CHECK(static_cast<unsigned>(first) + 5 >= before);
    CHECK(static_cast<unsigned>(first) <= before + 60);
    // Written once per port: a later open leaves it.
    wintest::writeIniInt(dll.path("Tavisk.INI"), "READER", "5", 1234);
    h = api.JT_OpenReader(0, kPortName);
    CHECK_EQ(h, 1);
    CHECK_EQ(api.JT_CloseReader(h), 0);
    CHECK_EQ(wintest::iniInt(dll.path("Tavisk.INI"), "READER", "5", 0), 1234);

    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    const wintest::FileVersion v = wintest::readFileVersion(dll.path(kDll));
    CHECK(wintest::contains(messages, v.description + " Version: 3.0.0.6"));
}

TEST_CASE(close_card_resets_nothing_by_default) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpc"));
    DllCase dll(kDll, "cpc_close_card");
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, kPortName);
    REQUIRE(h > 0);
    sim.clear(kPort);
    CHECK_EQ(api.JT_CloseCard(h), 0);
    CHECK_EQ(api.JT_CloseReader(h), 0);
    const auto recs = sim.waitRecords(kPort, 2, kWaitMs);
    REQUIRE(recs.size() == 2);
    CHECK_EQ(recs[0], std::string("18"));
    CHECK_EQ(recs[1], std::string("08"));
}

TEST_CASE(writes_to_identifier_high_byte_zero_are_refused) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpc"));
    DllCase dll(kDll, "cpc_write_refusal");
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, kPortName);
    REQUIRE(h > 0);
    sim.clear(kPort);
    unsigned char data[16] = {1, 2, 3};
    unsigned char maid[2] = {0x01, 0x00};
    unsigned char count = 0xEE;
    CHECK_EQ(api.WriteCardFile(h, 0, maid, 0, data, 1, &count), 8);
    CHECK_EQ(api.JT_WriteFile(h, 0x0001, 0, 0, 1, data), -2000);
    CHECK_EQ(api.JT_GetLastError(h), 0);
    // Nothing reached the reader; a write with a high byte goes out.
    unsigned char maid2[2] = {0x01, 0xEF};
    api.WriteCardFile(h, 0, maid2, 0, data, 1, &count);
    const auto recs = sim.waitRecords(kPort, 1, kWaitMs);
    REQUIRE(recs.size() == 1);
    CHECK_EQ(recs[0].substr(0, 10), std::string("140001EF01"));
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

TEST_CASE(pass_card_identity_and_authentication) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpc"));
    DllCase dll(kDll, "cpc_auth");
    dll.writeFile("cpckeys.ini", wintest::ini({kKeyFile[0], kKeyFile[1], kKeyFile[2]}));
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, kPortName);
    REQUIRE(h > 0);
    int place = 0;
    char serial[9] = {};
    CHECK(api.JT_OpenCard(h, &place, serial) >= 0);
    unsigned char issuer[8] = {}, appNo[8] = {}, b16[1] = {}, b17[4] = {}, b21[4] = {}, sf0[1] = {},
                  sf1[1] = {};
    CHECK_EQ(api.read_cpc_mf(h, issuer, appNo, b16, b17, b21, sf0, sf1), 0);
    const unsigned char expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CHECK(std::memcmp(issuer, expected, 8) == 0);
    CHECK_EQ(api.psamStartUp(h), 0);
    CHECK_EQ(api.card_extend_auth(h), 0);
    CHECK_EQ(api.card_extend_auth2(h), 0);
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

TEST_CASE(authentication_without_key_file_is_refused) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpc"));
    DllCase dll(kDll, "cpc_no_keys");
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, kPortName);
    REQUIRE(h > 0);
    CHECK(api.psamStartUp(h) != 0);
    CHECK(api.card_extend_auth2(h) != 0);
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

}  // namespace

int main(int argc, char** argv) { return wintest::runAll(argc, argv); }

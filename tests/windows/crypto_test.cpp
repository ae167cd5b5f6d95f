// The outside crypto module of tollrdr_cpc.dll under wine: absent, present
// without one of its entries, and present and complete. The library tries
// to load "CryptoDLL.dll" once per process and never unloads it, so
// run_wine.sh runs each case in a process of its own (the case name as the
// argument).
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "dll_case.h"
#include "harness.h"
#include "sim_control.h"
#include "win_checks.h"

namespace {

using wintest::DllCase;
using wintest::SimControl;

constexpr const char* kDll = "tollrdr_cpc.dll";
constexpr int kPort = 6;
constexpr int kWaitMs = 3000;
char kPortName[] = "COM6";

const char* const kTraceIni[] = {"[LOGGING]", "LogToFileOn=YES", "LogFileName=trace.txt",
                                 "LogLevel=1"};

// A case directory with the DLL, tracing on, and the module of that kind
// ("" for none) where LoadLibraryA("CryptoDLL.dll") finds it.
void prepare(DllCase& dll, const std::string& module) {
    dll.writeFile("TOLVCOMM.INI",
                  wintest::ini({kTraceIni[0], kTraceIni[1], kTraceIni[2], kTraceIni[3]}));
    if (!module.empty()) {
        const std::string from = DllCase::programDir() + "crypto_" + module + "\\CryptoDLL.dll";
        CopyFileA(from.c_str(), dll.path("CryptoDLL.dll").c_str(), FALSE);
    }
}

TEST_CASE(absent_module_leaves_the_own_steps) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpc"));
    DllCase dll(kDll, "crypto_absent");
    prepare(dll, "");
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, kPortName);
    REQUIRE(h > 0);
    int place = 0;
    char serial[9] = {};
    const int type = api.JT_OpenCard(h, &place, serial);
    CHECK(type >= 0 && type != 7);
    CHECK_EQ(std::strlen(serial), static_cast<size_t>(8));
    // The own steps are exported as they are.
    unsigned char raw[16] = {};
    int len = 0;
    CHECK_EQ(api.JT_DOpenCard(h, raw, &len), type);
    CHECK_EQ(len, 4);
    sim.clear(kPort);
    CHECK_EQ(api.JT_DCloseCard(h), 0);
    auto recs = sim.waitRecords(kPort, 1, kWaitMs);
    REQUIRE(recs.size() == 1);
    CHECK_EQ(recs[0], std::string("18"));
    CHECK_EQ(api.JT_CloseReader(h), 0);
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    CHECK(wintest::contains(messages, "CryptoDLL can't load."));
    CHECK(!dll.fileExists("crypto_calls.txt"));
}

TEST_CASE(incomplete_module_is_not_used) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpc"));
    DllCase dll(kDll, "crypto_incomplete");
    prepare(dll, "partial");
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, kPortName);
    REQUIRE(h > 0);
    int place = 0;
    char serial[9] = {};
    const int type = api.JT_OpenCard(h, &place, serial);
    CHECK(type >= 0 && type != 7);
    CHECK_EQ(api.JT_CloseCard(h), 0);
    CHECK_EQ(api.JT_CloseReader(h), 0);
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    CHECK(wintest::contains(messages, "CryptoDLL fails when loading."));
    const auto calls = wintest::lines(dll.readFile("crypto_calls.txt"));
    REQUIRE(calls.size() == 1);
    CHECK_EQ(calls[0], std::string("pass tollrdr_cpc.dll"));
}

TEST_CASE(complete_module_takes_card_opening_over) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpc"));
    DllCase dll(kDll, "crypto_complete");
    prepare(dll, "full");
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, kPortName);
    REQUIRE(h > 0);

    unsigned char raw[16] = {};
    int len = 0;
    const int ownType = api.JT_DOpenCard(h, raw, &len);
    REQUIRE(ownType >= 0 && len == 4);
    char ownText[9];
    std::snprintf(ownText, sizeof ownText, "%02X%02X%02X%02X", raw[3], raw[2], raw[1], raw[0]);

    int place = 0;
    char serial[9] = {};
    CHECK_EQ(api.JT_OpenCard(h, &place, serial), 7);
    CHECK_EQ(std::string(serial), std::string(ownText));  // the module reversed the bytes
    sim.clear(kPort);
    CHECK_EQ(api.JT_CloseCard(h), -1003);  // the module's answer, mapped
    const auto recs = sim.waitRecords(kPort, 1, kWaitMs);
    REQUIRE(!recs.empty());
    CHECK_EQ(recs[0], std::string("18"));  // it closed the card through the own step
    CHECK_EQ(api.JT_CloseReader(h), 0);

    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    CHECK(wintest::contains(messages, "CryptoDLL load successfully."));
    const auto calls = wintest::lines(dll.readFile("crypto_calls.txt"));
    REQUIRE(calls.size() == 5);
    CHECK_EQ(calls[0], std::string("pass tollrdr_cpc.dll"));
    CHECK_EQ(calls[1], std::string("open_reader 1 COM6"));
    CHECK_EQ(calls[2], "open_card 1 " + std::to_string(ownType));
    CHECK_EQ(calls[3], std::string("close_card 1 0"));
    CHECK_EQ(calls[4], std::string("close_reader 1"));
}

}  // namespace

int main(int argc, char** argv) { return wintest::runAll(argc, argv); }

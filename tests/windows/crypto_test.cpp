// The outside crypto module of tollrdr_cpc.dll under wine: absent, present
// without one of its entries, present with decorated names only, and
// present and complete. Each failure's trace line is followed by one that
// says why. The library tries
// to load "CryptoDLL.dll" once per process and never unloads it, so
// run_wine.sh runs each case in a process of its own (the case name as the
// argument).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dll_case.h"
#include "harness.h"
#include "sim_control.h"
#include "win_checks.h"
#include "win_lane.h"

namespace {

using tollrdr::testsupport::WinLane;
using wintest::countPrefix;
using wintest::DllCase;
using wintest::SimControl;

constexpr const char* kDll = "tollrdr_cpc.dll";
constexpr int kPort = 6;
constexpr int kWaitMs = 3000;

// The trace message right after the first one equal to `line` ("" when
// there is none).
std::string lineAfter(const std::vector<std::string>& messages, const std::string& line) {
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        if (messages[i] == line) return messages[i + 1];
    }
    return std::string();
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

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

// JT_OpenCard on the lane's open reader when the module does not open the
// card: a card type of the library's own steps (7 would be the module's).
int openCardByOwnSteps(WinLane& lane, char (&serial)[9]) {
    int place = 0;
    const int type = lane.api().JT_OpenCard(lane.handle, &place, serial);
    CHECK(type >= 0 && type != 7);  // the own steps
    return type;
}

// The card opened by the own steps, then it and the reader closed.
void openAndCloseByOwnSteps(WinLane& lane) {
    char serial[9] = {};
    openCardByOwnSteps(lane, serial);
    CHECK_EQ(lane.api().JT_CloseCard(lane.handle), 0);
    CHECK_EQ(lane.api().JT_CloseReader(lane.handle), 0);
}

TEST_CASE(absent_module_leaves_the_own_steps) {
    WinLane lane(kDll, "crypto_absent");
    auto& sim = lane.sim;
    auto& dll = lane.dll;
    prepare(dll, "");
    REQUIRE(lane.open(kPort, "cpc"));
    const auto& api = lane.api();
    const int h = lane.handle;
    char serial[9] = {};
    const int type = openCardByOwnSteps(lane, serial);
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
    CHECK_EQ(lineAfter(messages, "CryptoDLL can't load.")
                 .rfind("CryptoDLL.dll not found next to the program, in the system directories "
                        "or on PATH: ",
                        0),
             0u);
    CHECK(!dll.fileExists("crypto_calls.txt"));
}

// A module whose entries carry the stdcall decoration only: found, but not
// used, and the trace says which plain export it lacks and what it has.
TEST_CASE(decorated_module_is_named_in_the_trace) {
    WinLane lane(kDll, "crypto_decorated");
    auto& dll = lane.dll;
    prepare(dll, "decorated");
    REQUIRE(lane.open(kPort, "cpc"));
    openAndCloseByOwnSteps(lane);
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    const std::string why = lineAfter(messages, "CryptoDLL can't load.");
    CHECK(why.rfind("CryptoDLL.dll at ", 0) == 0);
    CHECK(endsWith(why,
                   "\\CryptoDLL.dll lacks the plain export JTPassConsumerHandle (it exports "
                   "JTPassConsumerHandle@4: export the plain name through a .def file)"));
    CHECK(!dll.fileExists("crypto_calls.txt"));  // JTPassConsumerHandle@4 was never called
}

TEST_CASE(incomplete_module_is_not_used) {
    WinLane lane(kDll, "crypto_incomplete");
    auto& dll = lane.dll;
    prepare(dll, "partial");
    REQUIRE(lane.open(kPort, "cpc"));
    openAndCloseByOwnSteps(lane);
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    CHECK(endsWith(lineAfter(messages, "CryptoDLL fails when loading."),
                   "\\CryptoDLL.dll lacks the plain export JTFCloseReader"));
    const auto calls = wintest::lines(dll.readFile("crypto_calls.txt"));
    REQUIRE(calls.size() == 1);
    CHECK_EQ(calls[0], std::string("pass tollrdr_cpc.dll"));
}

TEST_CASE(complete_module_takes_card_opening_over) {
    WinLane lane(kDll, "crypto_complete");
    auto& sim = lane.sim;
    auto& dll = lane.dll;
    prepare(dll, "full");
    REQUIRE(lane.open(kPort, "cpc"));
    const auto& api = lane.api();
    const int h = lane.handle;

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

// A reader opener on a thread of its own: opens its reader, says so, then
// opens and closes the card kPairs times.
constexpr int kPairs = 3;

struct Opener {
    const wintest::TollApi* api = nullptr;
    char port[8] = {};
    HANDLE start = nullptr;   // set by the test to let every opener go at once
    HANDLE opened = nullptr;  // set by the opener once JT_OpenReader returned
    int handle = 0;
    int types[kPairs] = {};
    int closes[kPairs] = {};

    static DWORD WINAPI main(void* self) {
        auto* o = static_cast<Opener*>(self);
        WaitForSingleObject(o->start, 10000);
        o->handle = o->api->JT_OpenReader(0, o->port);
        SetEvent(o->opened);
        if (o->handle <= 0) return 0;
        for (int i = 0; i < kPairs; ++i) {
            int place = 0;
            char serial[9] = {};
            o->types[i] = o->api->JT_OpenCard(o->handle, &place, serial);
            o->closes[i] = o->api->JT_CloseCard(o->handle);
        }
        return 0;
    }
};

// Two readers opened at once. Whichever open comes first binds the module;
// the test module holds that binding open until the other open has had
// time to return. The other open waits for the binding instead, so both
// reach the module's reader-open hook, and every card open and close after
// it goes through the module, each close the way its open went.
TEST_CASE(readers_opened_at_once_all_reach_the_hook) {
    SimControl sim;
    REQUIRE(sim.start(6, "cpc"));
    REQUIRE(sim.start(7, "cpc"));
    DllCase dll(kDll, "crypto_at_once");
    prepare(dll, "full");
    REQUIRE(dll.load());
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, "tollrdr_crypto_bind_entered");
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, "tollrdr_crypto_bind_gate");
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    REQUIRE(entered && gate && start);

    Opener openers[2];
    HANDLE threads[2] = {};
    HANDLE opened[2] = {};
    for (int i = 0; i < 2; ++i) {
        openers[i].api = &dll.api();
        std::snprintf(openers[i].port, sizeof openers[i].port, "COM%d", 6 + i);
        openers[i].start = start;
        openers[i].opened = opened[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        threads[i] = CreateThread(nullptr, 0, &Opener::main, &openers[i], 0, nullptr);
        REQUIRE(threads[i] && opened[i]);
    }
    SetEvent(start);
    // One open is binding; both readers have had their opening sequence;
    // the open that is not binding returns now unless it waits.
    const bool binding = WaitForSingleObject(entered, 10000) == WAIT_OBJECT_0;
    sim.waitRecords(6, 2, kWaitMs);
    sim.waitRecords(7, 2, kWaitMs);
    const bool returnedDuringBinding =
        WaitForMultipleObjects(2, opened, FALSE, 500) != WAIT_TIMEOUT;
    SetEvent(gate);
    CHECK_EQ(WaitForMultipleObjects(2, threads, TRUE, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    for (HANDLE h : {entered, gate, start, threads[0], threads[1], opened[0], opened[1]})
        CloseHandle(h);
    REQUIRE(binding);
    CHECK(!returnedDuringBinding);

    const int h6 = openers[0].handle;
    const int h7 = openers[1].handle;
    REQUIRE(h6 > 0 && h7 > 0 && h6 != h7);
    for (const Opener& o : openers) {
        for (int i = 0; i < kPairs; ++i) {
            CHECK_EQ(o.types[i], 7);       // the module's open
            CHECK_EQ(o.closes[i], -1003);  // and the module's close
        }
    }
    CHECK_EQ(dll.api().JT_CloseReader(h6), 0);
    CHECK_EQ(dll.api().JT_CloseReader(h7), 0);

    const auto calls = wintest::lines(dll.readFile("crypto_calls.txt"));
    CHECK_EQ(countPrefix(calls, "pass "), static_cast<size_t>(1));
    CHECK(wintest::contains(calls, "open_reader " + std::to_string(h6) + " COM6"));
    CHECK(wintest::contains(calls, "open_reader " + std::to_string(h7) + " COM7"));
    for (int h : {h6, h7}) {
        const std::string id = std::to_string(h);
        CHECK_EQ(countPrefix(calls, "open_card " + id + " "), static_cast<size_t>(kPairs));
        CHECK_EQ(countPrefix(calls, "close_card " + id + " "), static_cast<size_t>(kPairs));
        CHECK(wintest::contains(calls, "close_reader " + id));
    }
}

}  // namespace

int main(int argc, char** argv) { return wintest::runAll(argc, argv); }

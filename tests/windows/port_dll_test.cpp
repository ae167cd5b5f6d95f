// tollrdr_m1.dll's serial port under wine, against the simulator on ptys
// mapped as COM ports: a COM port that vanishes (the adapter unplugged: its
// pty closed and its name gone) and comes back is reopened on the same
// handle without spinning meanwhile; a line that stops taking bytes holds
// up neither the other readers of the process nor closing them; and the
// automatic line-speed stepping through a "BAUDS" list finds a reader that
// listens at one speed only.
//
// Figures (CPU while the port is gone, time to recover) are printed as
// "figure NAME VALUE" lines.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dll_case.h"
#include "harness.h"
#include "sim_control.h"
#include "win_checks.h"

namespace {

using wintest::DllCase;
using wintest::SimControl;

constexpr const char* kDll = "tollrdr_m1.dll";
constexpr int kWaitMs = 3000;

const std::string kTrace =
    wintest::ini({"[LOGGING]", "LogToFileOn=yes", "LogFileName=trace.txt", "LogLevel=1"});

// CPU time of the whole process, in milliseconds.
double processCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    auto ms = [](const FILETIME& t) {
        ULARGE_INTEGER v;
        v.LowPart = t.dwLowDateTime;
        v.HighPart = t.dwHighDateTime;
        return static_cast<double>(v.QuadPart) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

int versionCall(const wintest::TollApi& api, int h) {
    char id[40] = {};
    char version[20] = {};
    return api.JT_ReaderVersion(h, id, sizeof id, version, sizeof version);
}

// Waits until the trace holds `line` at least n times; false at the deadline.
bool waitTraceCount(const DllCase& dll, const std::string& line, size_t n, int ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
        if (wintest::countPrefix(messages, line) >= n) return true;
        if (static_cast<int>(GetTickCount() - start) >= ms) return false;
        Sleep(5);  // the trace is a file: polled
    }
}

// Calls on h until one succeeds or the time is up; the milliseconds it took,
// or -1.
int untilACallWorks(const wintest::TollApi& api, int h, int ms) {
    const DWORD start = GetTickCount();
    do {
        if (versionCall(api, h) == 0) return static_cast<int>(GetTickCount() - start);
    } while (static_cast<int>(GetTickCount() - start) < ms);
    return -1;
}

// A COM port that is not there: -1001 at once (not after the 4 s a silent
// reader takes), and the trace names the port and the system's reason.
TEST_CASE(a_port_that_cannot_be_opened_fails_at_once_and_the_trace_says_why) {
    DllCase dll(kDll, "port_missing");
    dll.writeFile("TOLVCOMM.INI", kTrace);
    REQUIRE(dll.load());
    const DWORD start = GetTickCount();
    CHECK_EQ(dll.api().JT_OpenReader(0, const_cast<char*>("COM98")), -1001);
    CHECK(GetTickCount() - start < 1000);
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    bool named = false;
    for (const std::string& m : messages) {
        if (m.rfind("Serial port \\\\.\\COM98 cannot be opened: ", 0) == 0) {
            named = m.size() > std::string("Serial port \\\\.\\COM98 cannot be opened: ").size();
            std::printf("%s\n", m.c_str());
        }
    }
    CHECK(named);
}

// A port a reader handle of this process holds: a second JT_OpenReader on it
// (in any case of its name) is refused at once with -1001 by the library's
// own check, which wine's CreateFile would not do; nothing reaches the
// reader, the first handle works on, and once it is closed the port opens
// again.
TEST_CASE(a_second_handle_on_a_held_port_is_refused) {
    SimControl sim;
    REQUIRE(sim.start(4));
    DllCase dll(kDll, "port_held");
    dll.writeFile("TOLVCOMM.INI", kTrace);
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, "COM4");
    REQUIRE(h == 1);
    for (const char* name : {"COM4", "com4"}) {
        sim.clear(4);
        const DWORD start = GetTickCount();
        CHECK_EQ(api.JT_OpenReader(0, name), -1001);
        CHECK(GetTickCount() - start < 1000);
        // The first handle's next request is the first thing the reader
        // gets: the refused open sent nothing.
        CHECK_EQ(api.JT_LEDDisplay(h, 1, 5, 5), 0);
        const auto recs = sim.waitRecords(4, 1, kWaitMs);
        REQUIRE(!recs.empty());
        CHECK_EQ(recs[0], std::string("040101"));
        CHECK_EQ(api.JT_GetLastError(h), 0);
    }
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    CHECK(
        wintest::contains(messages,
                          "Serial port \\\\.\\COM4 is occupied (held by another program or reader "
                          "handle): another reader handle of this process holds it"));
    CHECK_EQ(api.JT_CloseReader(h), 0);
    const int again = api.JT_OpenReader(0, "COM4");
    CHECK_EQ(again, 1);
    if (again > 0) CHECK_EQ(api.JT_CloseReader(again), 0);
}

// Unplugged: the pty closes and COM3 is gone; plugged back in: a new pty
// under the same COM name. The handle the lane holds carries on.
TEST_CASE(vanished_port_is_reopened_on_the_same_handle) {
    SimControl sim;
    REQUIRE(sim.start(3));
    DllCase dll(kDll, "port_vanish");
    dll.writeFile("TOLVCOMM.INI", kTrace);
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, const_cast<char*>("COM3"));
    REQUIRE(h == 1);
    CHECK_EQ(versionCall(api, h), 0);

    // The process's CPU over two seconds (the measurement window itself,
    // not a wait for an event) with the reader idle, then with its port
    // gone: the library must not spin meanwhile.
    double before = processCpuMs();
    Sleep(2000);
    const double idle = processCpuMs() - before;
    REQUIRE(sim.ok("unplug 3"));
    before = processCpuMs();
    Sleep(2000);
    const double gone = processCpuMs() - before;
    std::printf("figure windows_port_idle_cpu_ms_per_s %.1f\n", idle / 2);
    std::printf("figure windows_port_gone_cpu_ms_per_s %.1f\n", gone / 2);
    CHECK(gone / 2 < 100.0);
    // The port is gone: a call ends at once with 253 (the link is lost at
    // the hang-up, which a wait or, with the modem shim, the call's own
    // failed write shows), and so does every call until the port is back.
    for (int i = 0; i < 3; ++i) {
        const DWORD call = GetTickCount();
        CHECK_EQ(api.JT_LEDDisplay(h, 1, 1, 1), -2000);
        CHECK_EQ(api.JT_GetLastError(h), 253);
        CHECK(GetTickCount() - call < 1000);
    }
    CHECK(waitTraceCount(dll, "Serial port \\\\.\\COM3 hung up", 1, kWaitMs));

    // Plugged back in: the reader's side sees the link come up again (the
    // library reopened the port and ran its handshake), and calls on the
    // same handle work. A call made before the library's side of the
    // handshake has finished waits for it within its own time-out, as after
    // a reader's reset.
    const DWORD plugged = GetTickCount();
    REQUIRE(sim.start(3));
    CHECK_EQ(sim.send("linkup 3 5000"), std::string("OK 1"));
    const int linkUp = static_cast<int>(GetTickCount() - plugged);
    std::printf("figure windows_port_back_link_up_ms %d\n", linkUp);
    CHECK(untilACallWorks(api, h, 8000) >= 0);
    sim.clear(3);
    CHECK_EQ(api.JT_LEDDisplay(h, 1, 5, 5), 0);
    const auto recs = sim.waitRecords(3, 1, kWaitMs);
    REQUIRE(recs.size() == 1);
    CHECK_EQ(recs[0], std::string("040101"));
    CHECK_EQ(api.JT_CloseReader(h), 0);

    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    CHECK(wintest::contains(messages, "Serial port \\\\.\\COM3 hung up"));
    CHECK(wintest::contains(messages, "Serial port \\\\.\\COM3 reopened"));
}

// Unplugged and plugged back in ten times while the lane retries JT_ResetRF
// on the same handle every 200 ms, as lane software does (so requests go out
// while the port comes back): each time the call works within a second of
// the port's return.
TEST_CASE(every_replug_recovers_within_a_second) {
    SimControl sim;
    REQUIRE(sim.start(3));
    DllCase dll(kDll, "port_replug");
    dll.writeFile("TOLVCOMM.INI", kTrace);
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, const_cast<char*>("COM3"));
    REQUIRE(h == 1);
    int slowest = 0;
    for (size_t cycle = 1; cycle <= 10; ++cycle) {
        REQUIRE(sim.ok("unplug 3"));
        CHECK_EQ(api.JT_ResetRF(h), -2000);
        REQUIRE(waitTraceCount(dll, "Serial port \\\\.\\COM3 hung up", cycle, kWaitMs));
        REQUIRE(sim.start(3));
        const DWORD back = GetTickCount();
        int rc = api.JT_ResetRF(h);
        while (rc != 0 && GetTickCount() - back < 5000) {
            Sleep(200);  // the lane's own pace, not a wait for an event
            rc = api.JT_ResetRF(h);
        }
        const int ms = static_cast<int>(GetTickCount() - back);
        if (ms > slowest) slowest = ms;
        CHECK_EQ(rc, 0);
        CHECK(ms < 1000);
    }
    std::printf("figure windows_replug_slowest_recovery_ms %d\n", slowest);
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

struct StalledCall {
    const wintest::TollApi* api;
    int handle;
    int rc = 1;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~StalledCall() { CloseHandle(done); }
};

DWORD WINAPI callOnTheStalledLine(void* p) {
    auto* call = static_cast<StalledCall*>(p);
    call->rc = call->api->JT_LEDDisplay(call->handle, 1, 1, 1);
    SetEvent(call->done);
    return 0;
}

// COM3 stops taking bytes while a call on it writes: that call fails in
// its own time, the reader on COM4 goes on and closes, and COM3 works again
// once its line takes bytes again.
TEST_CASE(a_stalled_line_holds_up_no_other_reader) {
    SimControl sim;
    REQUIRE(sim.start(3));
    REQUIRE(sim.start(4));
    DllCase dll(kDll, "port_stall");
    dll.writeFile("TOLVCOMM.INI", kTrace);
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int stalled = api.JT_OpenReader(0, const_cast<char*>("COM3"));
    const int other = api.JT_OpenReader(0, const_cast<char*>("COM4"));
    REQUIRE(stalled > 0 && other > 0);

    REQUIRE(sim.ok("stall 3 1"));
    StalledCall call{&api, stalled};
    HANDLE thread = CreateThread(nullptr, 0, callOnTheStalledLine, &call, 0, nullptr);
    REQUIRE(thread != nullptr);
    // The reader on COM4 is not held up, neither by a call nor by closing
    // (which needs the process-wide timer the stalled engine would block).
    CHECK_EQ(api.JT_LEDDisplay(other, 2, 1, 2), 0);
    const DWORD closing = GetTickCount();
    CHECK_EQ(api.JT_CloseReader(other), 0);
    CHECK(GetTickCount() - closing < 2000);
    // The call on the stalled line ends by its own time-out.
    CHECK_EQ(WaitForSingleObject(call.done, 15000), WAIT_OBJECT_0);
    CHECK_EQ(call.rc, -2000);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);

    REQUIRE(sim.ok("stall 3 0"));
    CHECK(untilACallWorks(api, stalled, 8000) >= 0);
    CHECK_EQ(api.JT_CloseReader(stalled), 0);
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    const std::string stalledWrite = "Serial port \\\\.\\COM3 did not take a write within ";
    CHECK(wintest::countPrefix(messages, stalledWrite) > 0);
    CHECK(wintest::contains(messages, "Serial port \\\\.\\COM3 takes writes again"));
    sim.stop(4);
}

// The handles open in this process (GetProcessHandleCount is not there
// under wine): every value a handle can have, tried.
int openHandles() {
    int count = 0;
    for (uintptr_t value = 4; value < 0x4000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

// "BAUDS" list 9600, 19200, 57600, 115200 and a reader that listens at
// 57600 only: the port opens at the list's first speed and steps on every
// fifth unanswered reset, in the list's order, until the link comes up at
// the reader's speed, within the 4 s an open waits.
TEST_CASE(line_speed_steps_through_the_bauds_list_to_the_readers_speed) {
    SimControl sim;
    REQUIRE(sim.start(3));
    REQUIRE(sim.ok("readerbaud 3 57600"));
    REQUIRE(sim.ok("watchspeed 3"));
    DllCase dll(kDll, "port_bauds");
    dll.writeFile("TOLVCOMM.INI",
                  wintest::ini({"[COMMS]", "ModeReader3=COM3:AUTO,N,8,1", "[BAUDS]",
                                "AUTO=9600,19200,57600,115200", "[LOGGING]", "LogToFileOn=yes",
                                "LogFileName=trace.txt", "LogLevel=1"}));
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const DWORD start = GetTickCount();
    const int h = api.JT_OpenReader(0, const_cast<char*>("COM3"));
    const DWORD took = GetTickCount() - start;
    std::printf("figure windows_bauds_link_up_ms %lu\n", static_cast<unsigned long>(took));
    CHECK_EQ(h, 1);
    // The pty's speed before the port opened (a new pty's 38400) comes
    // first; from the open on the speeds are the list's, in its order, up to
    // the reader's.
    // The host notes them by reading the pty's settings every millisecond:
    // on a loaded machine the last step reaches its list a moment after the
    // open returned.
    std::vector<std::string> speeds;
    wintest::pollUntil(
        [&] {
            speeds = sim.words("speeds 3");
            return !speeds.empty() && speeds.back() == "57600";
        },
        2000);
    std::string seen;
    for (size_t i = 1; i < speeds.size(); ++i) seen += (i > 1 ? " " : "") + speeds[i];
    std::printf("line speeds the port set: %s\n", seen.c_str());
    CHECK_EQ(seen, std::string("9600 19200 57600"));
    // The trace names each speed tried and the one the link came up at.
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    for (const char* speed : {"9600", "19200", "57600"}) {
        CHECK(wintest::contains(messages,
                                std::string("Line speed ") + speed + " baud tried on \\\\.\\COM3"));
    }
    CHECK(wintest::contains(messages, "Link up at 57600 baud on \\\\.\\COM3"));
    if (h > 0) {
        sim.clear(3);
        CHECK_EQ(api.JT_LEDDisplay(h, 1, 5, 5), 0);
        const auto recs = sim.waitRecords(3, 1, kWaitMs);
        REQUIRE(recs.size() == 1);
        CHECK_EQ(recs[0], std::string("040101"));
        CHECK_EQ(api.JT_CloseReader(h), 0);
    }
}

// A speed given as a number is overridden (the line runs at 115200): with
// the reader at 9600 the open fails after its 4 s, and the trace says why:
// the override, the one speed tried, the reason, and the call line of the
// failed JT_OpenReader. The next open, at the reader's speed, works.
TEST_CASE(an_overridden_speed_and_a_failed_open_say_why_in_the_trace) {
    SimControl sim;
    REQUIRE(sim.start(3));
    REQUIRE(sim.ok("readerbaud 3 9600"));
    DllCase dll(kDll, "port_override");
    dll.writeFile("TOLVCOMM.INI",
                  wintest::ini({"[COMMS]", "ModeReader3=COM3:9600,N,8,1", "[LOGGING]",
                                "LogToFileOn=yes", "LogFileName=trace.txt", "LogLevel=1"}));
    REQUIRE(dll.load());
    CHECK(dll.api().JT_OpenReader(0, const_cast<char*>("COM3")) < 0);
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    for (const auto& m : messages) std::printf("%s\n", m.c_str());
    CHECK(wintest::contains(messages,
                            "Warning: ModeReader3=COM3:9600,N,8,1: the line runs at 115200,N,8,1 "
                            "(a speed given as a number is overridden; a BAUDS list sets other "
                            "speeds)"));
    CHECK(wintest::contains(messages, "Line speed 115200 baud tried on \\\\.\\COM3"));
    CHECK(wintest::contains(messages,
                            "Link not up: no answer within 4 s at 115200 baud on \\\\.\\COM3"));
    CHECK(wintest::contains(messages, "Handle -253 : JT_OpenReader COM3"));
}

// Handles a load and unload of the library leave behind, counted once the
// library's threads have ended: under the loader lock the unload waits only
// until their functions returned, and they end (with what the system holds
// for them) after FreeLibrary released the lock.
int handlesLeftByALoad(const char* caseName, bool withReader) {
    const int threads = wintest::threadCount();
    const int before = openHandles();
    {
        DllCase dll(kDll, caseName);
        if (!dll.load()) return -1;
        if (withReader && dll.api().JT_OpenReader(0, const_cast<char*>("COM3")) != 1) return -1;
        dll.unload();  // with the reader still open
    }
    if (!wintest::threadsDropTo(threads, kWaitMs)) return -1;
    return openHandles() - before;
}

// FreeLibrary with a reader open frees what the library made for the whole
// load, as the Linux unload hook does: the process-wide locks are kernel
// objects here, so a load in which a reader was opened, used and left open
// leaves no more handles behind than a load in which nothing happened
// (the system DLLs keep a few of their own; the first load sets them up).
TEST_CASE(unloading_frees_the_process_wide_objects) {
    SimControl sim;
    REQUIRE(sim.start(3));
    REQUIRE(handlesLeftByALoad("unload_first", false) >= 0);
    const int bare = handlesLeftByALoad("unload_bare", false);
    const int withReader = handlesLeftByALoad("unload_reader", true);
    std::printf("handles left by a load: %d without a reader, %d with one open\n", bare,
                withReader);
    REQUIRE(bare >= 0 && withReader >= 0);
    CHECK_EQ(withReader, bare);
}

}  // namespace

int main(int argc, char** argv) { return wintest::runAll(argc, argv); }

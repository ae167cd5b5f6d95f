// The Windows serial port itself (VComPort over Win32 serial I/O, linked
// from the library's static protocol stack) under wine, on a COM port whose
// pty the simulator host can stall: a write the line does not take ends by
// its deadline, and closing the port while such a write is under way waits
// for that write (the port lock) and ends in bounded time too.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "harness.h"
#include "kmtppp/kmtprotocol.h"
#include "kmtppp/vcomport.h"
#include "sim_control.h"

namespace {

using wintest::SimControl;

constexpr int kPort = 3;
// 2048 bytes at 9600 baud: about 2.6 s on the line, plus the margin.
constexpr int kWriteBytes = 2048;
constexpr DWORD kEndsWithinMs = 6000;

os::LineSettings slowLine() {
    os::LineSettings s;
    s.text = "9600,N,8,1";
    return s;
}

struct Writer {
    VComPort* port = nullptr;
    std::vector<BYTE> bytes = std::vector<BYTE>(kWriteBytes, 0x55);
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Writer() {
        CloseHandle(entered);
        CloseHandle(done);
    }
};

DWORD WINAPI writeOnce(void* p) {
    auto* w = static_cast<Writer*>(p);
    SetEvent(w->entered);
    w->port->Write(w->bytes.data(), static_cast<int>(w->bytes.size()));
    SetEvent(w->done);
    return 0;
}

// The set-up of the write cases: the simulator on COM3 with its line
// stalled (it takes no bytes), the engine's port opened on it at 9600 baud
// and the writer given that port. The case requires the port connected,
// which it is not when a step of open() fails.
struct StalledLine {
    SimControl sim;
    TKMTCustomProtocol engine{nullptr};
    Writer w;

    void open() {
        REQUIRE(sim.start(kPort));
        REQUIRE(sim.ok("stall 3 1"));
        engine.ComPort->Open("COM3", slowLine(), nullptr);
        w.port = engine.ComPort;
    }
};

TEST_CASE(a_write_the_line_does_not_take_ends_by_its_deadline) {
    StalledLine line;
    line.open();
    REQUIRE(line.engine.ComPort->Connected());
    const DWORD start = GetTickCount();
    writeOnce(&line.w);
    const DWORD took = GetTickCount() - start;
    CHECK(took >= 2000);  // its bytes' time on a 9600 baud line
    CHECK(took < kEndsWithinMs);
    line.engine.ComPort->Close();
    line.sim.ok("stall 3 0");
}

TEST_CASE(closing_during_a_write_waits_for_it_and_ends_in_time) {
    StalledLine line;
    line.open();
    REQUIRE(line.engine.ComPort->Connected());
    HANDLE thread = CreateThread(nullptr, 0, writeOnce, &line.w, 0, nullptr);
    REQUIRE(thread != nullptr);
    REQUIRE(WaitForSingleObject(line.w.entered, 2000) == WAIT_OBJECT_0);
    const DWORD start = GetTickCount();
    line.engine.ComPort->Close();
    const DWORD closeTook = GetTickCount() - start;
    // Close took the port lock after the write, or before it began; either
    // way the write is over (or never touched the device) once Close
    // returns, and both end in bounded time.
    CHECK_EQ(WaitForSingleObject(line.w.done, kEndsWithinMs), WAIT_OBJECT_0);
    CHECK(closeTook < kEndsWithinMs);
    CHECK(!line.engine.ComPort->Connected());
    CHECK(line.engine.ComPort->ChangeBaud(slowLine()) == -1);
    WaitForSingleObject(thread, kEndsWithinMs);
    CloseHandle(thread);
    line.sim.ok("stall 3 0");
}

struct Stepper {
    VComPort* port = nullptr;
    volatile LONG run = 1;
    long calls = 0;
};

DWORD WINAPI stepSpeeds(void* p) {
    auto* st = static_cast<Stepper*>(p);
    os::LineSettings a = slowLine();
    os::LineSettings b = slowLine();
    b.text = "19200,N,8,1";
    while (InterlockedCompareExchange(&st->run, 1, 1) == 1) {
        st->port->ChangeBaud(a);
        st->port->ChangeBaud(b);
        st->calls += 2;
    }
    return 0;
}

// The automatic line-speed step (ChangeBaud, on the timer's thread) against
// the lane closing the reader while it opens another: a speed change never
// lands on the handle of the port opened next, which the system may give
// the number of the one just closed.
TEST_CASE(a_line_change_never_lands_on_the_port_opened_after_a_close) {
    SimControl sim;
    REQUIRE(sim.start(3));
    REQUIRE(sim.start(4));
    TKMTCustomProtocol engine(nullptr);
    engine.ComPort->Open("COM3", slowLine(), nullptr);
    REQUIRE(engine.ComPort->Connected());
    Stepper st;
    st.port = engine.ComPort;
    HANDLE thread = CreateThread(nullptr, 0, stepSpeeds, &st, 0, nullptr);
    REQUIRE(thread != nullptr);
    int misdirected = 0;
    const DWORD start = GetTickCount();
    int rounds = 0;
    for (; rounds < 3000 && GetTickCount() - start < 20000 && misdirected == 0; ++rounds) {
        engine.ComPort->Close();
        HANDLE other = CreateFileA("\\\\.\\COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        REQUIRE(other != INVALID_HANDLE_VALUE);
        DCB dcb;
        ZeroMemory(&dcb, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        GetCommState(other, &dcb);
        dcb.BaudRate = 57600;
        SetCommState(other, &dcb);
        for (int look = 0; look < 20; ++look) {
            ZeroMemory(&dcb, sizeof dcb);
            dcb.DCBlength = sizeof dcb;
            if (GetCommState(other, &dcb) && dcb.BaudRate != 57600) ++misdirected;
        }
        CloseHandle(other);
        engine.ComPort->Open("COM3", slowLine(), nullptr);
        REQUIRE(engine.ComPort->Connected());
    }
    InterlockedExchange(&st.run, 0);
    WaitForSingleObject(thread, kEndsWithinMs);
    CloseHandle(thread);
    std::printf("%d rounds, %ld line changes, %d misdirected\n", rounds, st.calls, misdirected);
    CHECK_EQ(misdirected, 0);
    engine.ComPort->Close();
    sim.stop(4);
}

}  // namespace

int main(int argc, char** argv) { return wintest::runAll(argc, argv); }

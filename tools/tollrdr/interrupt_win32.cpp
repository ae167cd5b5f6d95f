// Ctrl-C, Ctrl-Break and the console's closing for tollrdr.exe (see
// interrupt.h): a console control handler notes the first one as SIGINT
// (Ctrl-C) or SIGTERM (the others) and sets an event that the waits watch;
// the command notices it between library calls, as on Linux. A second one
// during the clean-up ends the program at once.
//
// Threads: the handler runs on a thread the system starts for it; it only
// sets the note and the event.
#include <signal.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "interrupt.h"

namespace tollrdr::tool {
namespace {

std::atomic<int> receivedSignal{0};
HANDLE signalled = nullptr;  // manual-reset: set once the first one came

BOOL WINAPI onControl(DWORD type) {
    const int signal = type == CTRL_C_EVENT ? SIGINT : SIGTERM;
    int none = 0;
    if (!receivedSignal.compare_exchange_strong(none, signal)) {
        static const char kText[] = "tollrdr: interrupted again: exiting without closing\n";
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), kText, sizeof kText - 1, &written, nullptr);
        ::TerminateProcess(::GetCurrentProcess(), 128 + receivedSignal.load());
        return TRUE;
    }
    if (signalled != nullptr) ::SetEvent(signalled);
    return TRUE;
}

}  // namespace

namespace interrupts {

void install() {
    if (signalled != nullptr) return;
    signalled = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (signalled == nullptr) return;  // Ctrl-C keeps its usual effect
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

void check() {
    const int signal = receivedSignal.load();
    if (signal != 0) throw Interrupted(signal);
}

void sleepFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        check();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        if (signalled == nullptr) {
            ::Sleep(static_cast<DWORD>(left.count()));
        } else {
            ::WaitForSingleObject(signalled, static_cast<DWORD>(left.count()));
        }
    }
}

// Standard input is read with a plain blocking read on Windows: there is
// no portable wait for a pipe or a console; Ctrl-C is noticed after it.
bool waitReadable(int, std::chrono::steady_clock::time_point) {
    check();
    return true;
}

void shutdown() { ::SetConsoleCtrlHandler(onControl, FALSE); }

}  // namespace interrupts
}  // namespace tollrdr::tool

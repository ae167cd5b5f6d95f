// The probe's line on Windows: a COM port opened by its name for plain
// (not overlapped) reads and writes with time-outs (see line_probe.h). No
// WaitCommEvent: the library is loaded after the probe, and wine's loader
// is not safe after one (tests/windows/run_wine.sh).
#include <windows.h>

#include <algorithm>

#include "config_rules.h"
#include "interrupt.h"
#include "kmtppp/comm_line_win32.h"
#include "line_probe.h"

namespace tollrdr::tool {
namespace {

HANDLE handleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// How often a wait looks for Ctrl-C.
constexpr long long kCheckMs = 100;

}  // namespace

ProbeLine::ProbeLine(const std::string& path) {
    // "\\.\COM12": the device namespace, which every COM number needs from
    // 10 on and every other one accepts.
    const std::string device = path.rfind("\\\\", 0) == 0 ? path : "\\\\.\\" + path;
    HANDLE h = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) error_ = static_cast<int>(::GetLastError());
    handle_ = reinterpret_cast<intptr_t>(h);
}

ProbeLine::~ProbeLine() {
    if (isOpen()) ::CloseHandle(handleOf(handle_));
}

bool ProbeLine::isTerminal() const {
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    return isOpen() && ::GetCommState(handleOf(handle_), &dcb) != FALSE;
}

bool ProbeLine::lock() { return isOpen(); }

bool ProbeLine::configure(int speedCode) {
    const int baud = baudOfCode(speedCode);
    if (baud <= 0) return false;
    // The library's own raw line, at this speed.
    HANDLE h = handleOf(handle_);
    if (!ApplyRawLine(h, std::to_string(baud) + ",N,8,1")) return false;
    ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return true;
}

bool ProbeLine::write(const std::vector<uint8_t>& bytes) {
    COMMTIMEOUTS t;
    HANDLE h = handleOf(handle_);
    if (!::GetCommTimeouts(h, &t)) return false;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 1000;  // a few bytes; a line that takes none
    if (!::SetCommTimeouts(h, &t)) return false;
    DWORD written = 0;
    return ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) !=
           FALSE;
}

long ProbeLine::read(uint8_t* buf, size_t size, std::chrono::steady_clock::time_point deadline) {
    HANDLE h = handleOf(handle_);
    for (;;) {
        interrupts::check();
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now())
                                   .count();
        if (left <= 0) return 0;
        // At once with what is waiting, else the first byte within the time.
        COMMTIMEOUTS t;
        ZeroMemory(&t, sizeof t);
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = static_cast<DWORD>(std::min(left, kCheckMs));
        t.WriteTotalTimeoutConstant = 1000;
        if (!::SetCommTimeouts(h, &t)) return -1;
        DWORD n = 0;
        if (!::ReadFile(h, buf, static_cast<DWORD>(size), &n, nullptr)) return -1;
        if (n > 0) return static_cast<long>(n);
    }
}

}  // namespace tollrdr::tool

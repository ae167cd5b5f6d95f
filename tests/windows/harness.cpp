// The Windows test harness: case registry, failure reports, the run loop.
#include "harness.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace wintest {

namespace {

struct Case {
    const char* name;
    CaseFn fn;
};

// A function-local static is built on first use, so a Registrar in another source file can add its
// case during static initialization, whatever order the files start in.
std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

// Total over the whole run; runAll compares it before and after a case to decide whether that case
// failed.
int gFailures = 0;

// A filter is a comma-separated list of name parts; a case runs when its
// name contains any of them.
bool matches(const char* name, const char* filter) {
    std::string rest(filter);
    size_t start = 0;
    // The last part sets end to the size, so start becomes size + 1 and the loop stops.
    while (start <= rest.size()) {
        size_t end = rest.find(',', start);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(start, end - start);
        // strstr finds an empty part in every name, so without the first test "a,,b" would select
        // all cases. An empty filter therefore selects none.
        if (!part.empty() && std::strstr(name, part.c_str())) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

Registrar::Registrar(const char* name, CaseFn fn) { registry().push_back({name, fn}); }

// Records and prints the failure but does not end the case; that is left to the caller.
void fail(const char* file, int line, const std::string& what) {
    ++gFailures;
    const char* base = std::strrchr(file, '/');
    std::printf("  %s:%d: %s\n", base ? base + 1 : file, line, what.c_str());
    std::fflush(stdout);
}

int runAll(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
        for (const Case& c : registry()) std::printf("%s\n", c.name);
        return 0;
    }
    const char* filter = argc > 1 ? argv[1] : nullptr;
    int passed = 0, failed = 0;
    for (const Case& c : registry()) {
        if (filter && !matches(c.name, filter)) continue;
        std::printf("[ RUN      ] %s\n", c.name);
        // Flushed before the case runs, so its name is already out if it crashes or hangs.
        std::fflush(stdout);
        const int before = gFailures;
        const DWORD start = GetTickCount();
        c.fn();
        // Unsigned subtraction stays right when the tick count wraps to 0 during a case.
        const DWORD ms = GetTickCount() - start;
        if (gFailures == before) {
            ++passed;
            std::printf("[       OK ] %s (%lu ms)\n", c.name, static_cast<unsigned long>(ms));
        } else {
            ++failed;
            std::printf("[  FAILED  ] %s (%lu ms)\n", c.name, static_cast<unsigned long>(ms));
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    // A run in which no case passed also returns 1, so a filter that matches nothing does not look
    // like success.
    return failed == 0 && passed > 0 ? 0 : 1;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Characters that are not hex digits are skipped, even inside a pair: "1 8" gives 0x18. An
// unpaired last digit is dropped.
std::vector<uint8_t> unhex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    // Holds the pending high digit; -1 means the next digit starts a new byte.
    int hi = -1;
    for (char c : text) {
        int v = nibble(c);
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace wintest

// The Windows test harness: case registry, failure reports, the run loop.
#include "harness.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "hex_text.h"

namespace wintest {

namespace {

struct Case {
    const char* name;
    CaseFn fn;
};

// The list is a local static, built on first use, because Registrar objects in other source files
// run before main() in no fixed order between files.
std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

// Counts failed checks, not cases; runAll() compares it before and after each case.
int gFailures = 0;

// A filter is a comma-separated list of name parts; a case runs when its
// name contains any of them.
bool matches(const char* name, const char* filter) {
    // For "leds,m1" the parts are "leds" (0 to 4) and "m1" (5 to 7); start then becomes 8 and the
    // loop ends. Empty parts are skipped because strstr would find them in every name.
    std::string rest(filter);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(',', start);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(start, end - start);
        if (!part.empty() && std::strstr(name, part.c_str())) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

Registrar::Registrar(const char* name, CaseFn fn) { registry().push_back({name, fn}); }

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
        // Flushed before the case runs, so that a crash or hang still leaves its name in the
        // output file.
        std::fflush(stdout);
        const int before = gFailures;
        const DWORD start = GetTickCount();
        c.fn();
        // Unsigned subtraction stays right when the tick count wraps to zero during a case.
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
    // A run in which no case matched the filter also exits with 1, so a mistyped name does not
    // look like success.
    return failed == 0 && passed > 0 ? 0 : 1;
}

std::string hex(const std::vector<uint8_t>& bytes) { return tollrdr::testsupport::hexText(bytes); }

std::vector<uint8_t> unhex(const std::string& text) { return tollrdr::testsupport::hexBytes(text); }

}  // namespace wintest

// A tiny test harness for the Windows test programs that run under wine.
//
// GoogleTest is not available for the cross compiler here, so each program
// registers its cases with TEST_CASE and ends main() with runAll(). Output
// goes to stdout (the runner sends it to a file); the last line is
// "N passed, N failed". A command-line argument runs only the cases whose
// name contains it (or any of its comma-separated parts); "--list" prints
// the case names. Everything runs on the main thread, one case after the
// other; a failed check marks the case failed and the case goes on.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace wintest {

using CaseFn = void (*)();

struct Registrar {
    Registrar(const char* name, CaseFn fn);
};

void fail(const char* file, int line, const std::string& what);

template <class A, class B>
void checkEq(const A& a, const B& b, const char* ta, const char* tb, const char* file, int line) {
    if (a == b) return;
    std::ostringstream os;
    os << ta << " == " << tb << " failed: " << a << " vs " << b;
    fail(file, line, os.str());
}

// Runs the registered cases; returns the process exit code.
int runAll(int argc, char** argv);

// Hex text of bytes, upper case, no separators.
std::string hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> unhex(const std::string& text);

}  // namespace wintest

#define TEST_CASE(name)                                              \
    static void name();                                              \
    static const ::wintest::Registrar name##_registrar(#name, name); \
    static void name()

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) ::wintest::fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
    } while (0)

#define CHECK_EQ(a, b) ::wintest::checkEq((a), (b), #a, #b, __FILE__, __LINE__)

// Stops the current case when the condition fails (the rest would only
// cascade).
#define REQUIRE(cond)                                                  \
    do {                                                               \
        if (!(cond)) {                                                 \
            ::wintest::fail(__FILE__, __LINE__, "REQUIRE(" #cond ")"); \
            return;                                                    \
        }                                                              \
    } while (0)

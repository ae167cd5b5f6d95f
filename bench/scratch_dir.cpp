// Scratch directories (see scratch_dir.h).
#include "scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace tollrdr::bench {
namespace {

// Creates uniquely named directories with mkdtemp and passes the run's base directory on through
// an environment variable, so makeRunDir() has to come before the makeScratchDir() calls that are
// meant to land inside it.
constexpr const char* kRunDirVariable = "TOLLRDR_BENCH_RUN_DIR";

std::string makeDir(const std::string& pattern) {
    // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> templ(pattern.begin(), pattern.end());
    templ.push_back('\0');
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
    return templ.data();
}

}  // namespace

std::string makeScratchDir(const std::string& prefix) {
    const char* base = std::getenv(kRunDirVariable);
    return makeDir(std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX");
}

std::string makeRunDir() {
    std::string dir = makeDir("/tmp/tollrdr-bench-XXXXXX");
    setenv(kRunDirVariable, dir.c_str(), 1);
    return dir;
}

void removeDir(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace tollrdr::bench

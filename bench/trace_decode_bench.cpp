// tollrdr_trace_bench: how fast the programs that read a long trace read it
// ("tollrdr trace decode", "tollrdr trace scenario" and the simulator's
// replay loading, "tollrdr-sim --replay"), and how much memory they need.
//
// Makes a real trace first: the tool dumps a 4K M1 card from a simulated
// reader with the library tracing at level 2 (every frame a line). That
// session is repeated into a file of about 100 MB (--quick: 4 MB), as a
// lane's trace grows day after day. The tool decodes it twice, to text and
// with --json, and writes its scenario, its output going to /dev/null; the
// simulator loads it for a replay and stops at the end of its input (its
// standard input is /dev/null). For each it prints the speed in MB of trace
// per second and the program's peak resident memory (the kernel's maximum
// RSS of the child):
//
//   tollrdr_trace_bench [--quick]
//
// Output: "figure NAME VALUE" lines and "#" detail lines, as the other
// benchmarks print them. The figures are measured, never asserted.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/lane_files.h"
#include "tollrdr_sim/simulator.h"

namespace tollrdr::bench {
namespace {

struct ChildRun {
    int status = -1;
    double seconds = 0;
    long maxRssKb = 0;
};

// Runs the program with its output to `outPath`, and measures it.
ChildRun runChild(const std::vector<std::string>& args, const std::string& outPath) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (out < 0 || null < 0) ::_exit(127);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    ChildRun r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.maxRssKb = usage.ru_maxrss;
    return r;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(bool quick) {
    const std::string dir = makeScratchDir("trace-bench-");
    // One real session at level 2.
    {
        sim::Simulator simulator;
        sim::findCardKind("m1")->install(simulator.model());
        simulator.start();
        sim::writeLaneFile(dir, "tolvcomm.ini",
                           sim::configurationText("COM1", simulator.deviceName(), 115200) +
                               "[LOGGING]\nLogToFileOn=YES\nLogFileName=session.log\nLogLevel=2\n");
        const ChildRun dump =
            runChild({TOLLRDR_BENCH_TOOL, "--config-dir", dir, "m1-dump", dir + "/card.dump"},
                     dir + "/dump.out");
        simulator.stop();
        if (dump.status != 0) throw std::runtime_error("the seed session failed");
    }
    const std::string session = readFile(dir + "/session.log");
    if (session.empty()) throw std::runtime_error("the seed session wrote no trace");
    const size_t target = (quick ? 4u : 100u) * 1000u * 1000u;
    const std::string trace = dir + "/long.log";
    {
        std::ofstream out(trace, std::ios::binary | std::ios::trunc);
        for (size_t written = 0; written < target; written += session.size()) out << session;
        if (!out.flush()) throw std::runtime_error("cannot write the long trace");
    }
    struct stat st {};
    ::stat(trace.c_str(), &st);
    const double mb = static_cast<double>(st.st_size) / 1e6;
    std::printf("# trace: %.1f MB (%zu bytes of one m1-dump session, repeated)\n", mb,
                session.size());
    const std::pair<const char*, std::vector<std::string>> forms[] = {
        {"trace_decode_text", {TOLLRDR_BENCH_TOOL, "trace", "decode", trace}},
        {"trace_decode_json", {TOLLRDR_BENCH_TOOL, "--json", "trace", "decode", trace}},
        {"trace_scenario", {TOLLRDR_BENCH_TOOL, "trace", "scenario", trace}},
        {"sim_replay_load", {TOLLRDR_BENCH_SIM, "--replay", trace, "--exit-on-eof"}},
    };
    for (const auto& [name, args] : forms) {
        const ChildRun r = runChild(args, "/dev/null");
        if (r.status != 0) throw std::runtime_error(std::string("failed: ") + name);
        std::printf("figure %s_mb_per_s %.1f\n", name, mb / r.seconds);
        std::printf("figure %s_peak_rss_mb %.1f\n", name, static_cast<double>(r.maxRssKb) / 1024.0);
        std::printf("# %s: %.2f s for %.1f MB\n", name, r.seconds, mb);
    }
    removeDir(dir);
    return 0;
}

}  // namespace
}  // namespace tollrdr::bench

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    try {
        return tollrdr::bench::run(quick);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tollrdr_trace_bench: %s\n", e.what());
        return 1;
    }
}

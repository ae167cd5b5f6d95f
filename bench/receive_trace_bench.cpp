// tollrdr_rx_bench: what the communication trace costs the receive path.
//
// Drives one protocol engine's receive path (the frame receiver and the
// trace log, with a state machine that ignores the frames) with a stream of
// data frames in 1024-byte chunks, the size the engine drains per read, and
// prints per received byte the time and the takes of the log's lock:
//   per-byte   the former path, RecvTrace of every byte before the receiver
//              sees it (one lock take per byte, whether traced or not)
//   chunked    the engine's ReceiveChunk: no take while frame lines are off,
//              one per chunk and one per frame line while they are on
// with tracing off (no trace file) and at level 2 (every frame a line,
// written to a scratch file). On Linux a take of an uncontended mutex stays
// in user space, so the times show the work saved, not the kernel calls a
// Windows build would have made for each take of a kernel semaphore; the
// take counts show those.
//
//   tollrdr_rx_bench [--quick]
//
// Output: "figure NAME VALUE TARGET" lines and "#" detail lines, as
// tollrdr_bench prints them. Single-threaded.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "kmtppp/kmtprotocol.h"
#include "kmtppp/rxstate.h"
#include "kmtppp/siosys.h"
#include "kmtppp/timer.h"
#include "scratch_dir.h"
#include "tollrdr_sim/frame_codec.h"

namespace tollrdr::bench {
namespace {

using Bytes = std::vector<BYTE>;

constexpr int kChunk = 1024;
constexpr int kPayload = 64;

Bytes frameStream(size_t atLeast) {
    Bytes out;
    Bytes payload(kPayload);
    for (unsigned n = 0; out.size() < atLeast; ++n) {
        for (int i = 0; i < kPayload; ++i) payload[i] = static_cast<BYTE>(n * 31 + i * 7);
        uint8_t frame[sim::kMaxEncodedFrame];
        const size_t len =
            sim::encodeFrame(static_cast<uint8_t>(n & 1), payload.data(), payload.size(), frame);
        out.insert(out.end(), frame, frame + len);
    }
    return out;
}

void ignoreFrame(TKMTCustomProtocol*, EVENT, WORD, const BYTE*) {}

struct Result {
    double nsPerByte;
    double takesPerKib;
};

enum class Path { PerByte, Chunked };

// Receives the stream `rounds` times; the median round's time per byte.
Result measure(const Bytes& stream, Path path, const char* traceFile, int rounds) {
    TKMTCustomProtocol engine(nullptr);
    UnRegisterTimer(&engine);
    engine.state = ignoreFrame;
    if (traceFile != nullptr) engine.LogComm.Open(traceFile, 2);
    Samples perByte;
    const uint64_t takesBefore = engine.LogComm.LockTakes();
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < stream.size(); at += kChunk) {
            const int n = static_cast<int>(std::min<size_t>(kChunk, stream.size() - at));
            const BYTE* chunk = stream.data() + at;
            if (path == Path::Chunked) {
                engine.ReceiveChunk(chunk, n);
            } else {
                for (int i = 0; i < n; ++i) {
                    engine.LogComm.RecvTrace(chunk[i]);
                    SIO_RxInterrupt(&engine, chunk[i], 0);
                }
            }
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        perByte.add(ns / static_cast<double>(stream.size()));
        if (traceFile != nullptr) truncate(traceFile, 0);  // keep the scratch file small
    }
    const double takes = static_cast<double>(engine.LogComm.LockTakes() - takesBefore);
    engine.LogComm.Close();
    return {perByte.median(),
            takes * 1024.0 / (static_cast<double>(stream.size()) * static_cast<double>(rounds))};
}

int run(bool quick) {
    std::string dir;
    try {
        dir = makeScratchDir("tollrdr-rxbench.");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const std::string trace = dir + "/trace.txt";
    const Bytes stream = frameStream(quick ? (256u << 10) : (4u << 20));
    const int rounds = quick ? 3 : 9;
    printDetail("receive path: " + std::to_string(stream.size()) + " bytes of " +
                std::to_string(kPayload) + "-byte data frames in " + std::to_string(kChunk) +
                "-byte chunks, median of " + std::to_string(rounds) + " rounds");

    struct Row {
        const char* name;
        Path path;
        const char* file;
    };
    const Row rows[] = {{"per-byte, tracing off", Path::PerByte, nullptr},
                        {"chunked, tracing off", Path::Chunked, nullptr},
                        {"per-byte, level 2", Path::PerByte, trace.c_str()},
                        {"chunked, level 2", Path::Chunked, trace.c_str()}};
    Result results[4];
    for (int i = 0; i < 4; ++i) {
        results[i] = measure(stream, rows[i].path, rows[i].file, rounds);
        printDetail(std::string(rows[i].name) + ": " + fixed(results[i].nsPerByte, 2) +
                    " ns per byte, " + fixed(results[i].takesPerKib, 2) +
                    " log lock takes per KiB");
    }
    removeDir(dir);

    printFigure("rx_trace_off_lock_takes_per_kib", results[1].takesPerKib, Target::atMost(0));
    printFigure("rx_level2_lock_takes_per_kib", results[3].takesPerKib, Target::none());
    printFigure("rx_trace_off_vs_per_byte", results[1].nsPerByte / results[0].nsPerByte,
                Target::none());
    printFigure("rx_level2_vs_per_byte", results[3].nsPerByte / results[2].nsPerByte,
                Target::none());
    return 0;
}

}  // namespace
}  // namespace tollrdr::bench

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    return tollrdr::bench::run(quick);
}

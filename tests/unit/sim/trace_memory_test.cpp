// A longer trace must not need more memory: the replay's trace file and the
// scenario written from it, read exchange by exchange, hold the same heap
// at their peak whether the trace holds a hundred lane sessions or a
// thousand. The heap is counted by this program's own operator new (live
// bytes and their peak), so the figures are exact and need no timing.
//
// Threads: one test thread; the counters are atomic all the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>

#include "tollrdr_sim/replay_script.h"
#include "trace_text.h"

namespace {

std::atomic<long long> live{0};
std::atomic<long long> peak{0};

// Each block carries its size ahead of it.
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted(size_t n) {
    void* p = std::malloc(n + kHeader);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    const long long now = live += static_cast<long long>(n);
    long long seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return static_cast<char*>(p) + kHeader;
}

void uncounted(void* p) {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    live -= static_cast<long long>(*static_cast<size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace tollrdr::sim {
namespace {

using testing::TraceFile;
using testing::TraceText;

// `sessions` lane sessions of handle 1, another reader's call between.
std::string laneTrace(int sessions) {
    TraceText t;
    for (int i = 0; i < sessions; ++i) {
        t.later(1000).opened().handshake().call(1, "JT_OpenReader COM1");
        t.send(0x00, {0x01, 0, 0, 0, 0, 0}).recv(0x40).later(5).recv(0x00, {0x01, 0x00});
        t.send(0x40);
        t.call(2, "JT_ResetRF").send(0x00, {0x61}).recv(0x40).recv(0x00, {0x61, 0x00});
        t.send(0x40);
        t.call(1, "ReadBlock 0 4").send(0x01, {0x91, 0x04, 1, 2, 3, 4, 5, 6, 0x00}).recv(0x41);
        t.later(12).recv(0x01, {0x91, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
        t.send(0x41).call(1, "JT_CloseReader").send(0x00, {0x08}).recv(0x40);
        t.recv(0x00, {0x08, 0x00}).send(0x40).closed();
    }
    return t.text();
}

struct Reading {
    size_t exchanges = 0;
    long long peakBytes = 0;  // above what was live before
};

// Opens the trace as the replay does and writes its scenario, exchange by
// exchange, to a stream that keeps nothing.
Reading readTraceFile(const std::string& path) {
    Reading r;
    const long long before = live.load();
    peak = before;
    {
        ReplayTraceFile file(path, {});
        std::ostringstream sink;
        sink << replayScenarioHead(file.script(), file.exchanges(), file.firstStamp(),
                                   file.lastStamp());
        while (const std::optional<ReplayStep> step = file.next()) {
            sink << replayExchangeText(*step);
            sink.str("");
            ++r.exchanges;
        }
    }
    r.peakBytes = peak.load() - before;
    return r;
}

TEST(TraceMemory, ALongerTraceNeedsNoMoreHeap) {
    const TraceFile shorter(laneTrace(100));
    const TraceFile longer(laneTrace(1000));
    const Reading a = readTraceFile(shorter.path());
    const Reading b = readTraceFile(longer.path());
    EXPECT_EQ(a.exchanges, 300u);
    EXPECT_EQ(b.exchanges, 3000u);
    // Ten times the trace; the same heap, give or take a buffer's growth.
    EXPECT_LE(b.peakBytes, a.peakBytes + 4096) << a.peakBytes << " and " << b.peakBytes;
}

}  // namespace
}  // namespace tollrdr::sim

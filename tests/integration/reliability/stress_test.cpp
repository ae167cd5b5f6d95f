// Sixteen threads on four readers for a fixed time: mixed calls on every
// handle from four threads each, while one thread per reader keeps closing
// its handle and opening the reader again under the others' feet. Run under
// the thread sanitizer by the concurrency stage.
//
// Every call must end with a code it may give (0, -1 for the empty field,
// -1000 when its handle was closed meanwhile, -2000 when the link closed
// under it) and a reader version that is read must be the reader's. When
// the time is up and every handle is closed, no thread is left.
//
// TOLLRDR_STRESS_SECONDS sets the time (default 1.5 s).
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lane_harness.h"
#include "process_probe.h"

namespace tollrdr::itest {
namespace {

constexpr int kReaders = 4;
constexpr int kThreads = 16;
// How long a reader's owner keeps a handle before closing it and opening the
// reader again (the open itself takes about 200 ms of handshake).
constexpr auto kReopenPeriod = std::chrono::milliseconds(300);

std::chrono::milliseconds stressTime() {
    const char* text = std::getenv("TOLLRDR_STRESS_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 1.5;
    return std::chrono::milliseconds(static_cast<int>(seconds * 1000));
}

// Results seen per operation, and anything that must not happen.
class Tally {
public:
    void note(const char* op, int rc) {
        std::lock_guard<std::mutex> hold(m_);
        ++results_[op][rc];
    }
    void wrong(const std::string& what) {
        std::lock_guard<std::mutex> hold(m_);
        wrong_.push_back(what);
    }
    std::vector<std::string> wrongs() const { return wrong_; }
    void print() const {
        for (const auto& [op, codes] : results_) {
            std::printf("  %-18s", op.c_str());
            for (const auto& [rc, n] : codes) std::printf(" %d:%d", rc, n);
            std::printf("\n");
        }
    }
    int calls() const {
        int n = 0;
        for (const auto& [op, codes] : results_) {
            for (const auto& [rc, count] : codes) n += count;
        }
        return n;
    }

private:
    std::mutex m_;
    std::map<std::string, std::map<int, int>> results_;
    std::vector<std::string> wrong_;
};

class Stress : public VariantLaneTest {};

TEST_P(Stress, SixteenThreadsOnFourReadersWithOpensAndCloses) {
    LaneConfig config;
    config.extraReaders = kReaders - 1;
    config.logLevel = 2;  // every frame traced, from every thread
    Lane& lane = start(config);
    const int threadsBefore = threadCount();
    std::array<std::atomic<int>, kReaders> handles;
    const std::array<std::string, kReaders> ports = {"COM1", "COM2", "COM3", "COM4"};
    for (int r = 0; r < kReaders; ++r) handles[r] = lane.openReader(ports[r]);

    Tally tally;
    const std::set<int> allowed = {0, -1, -1000, -2000};
    auto check = [&](const char* op, int rc) {
        tally.note(op, rc);
        if (allowed.count(rc) == 0) tally.wrong(std::string(op) + " gave " + std::to_string(rc));
    };
    const auto deadline = std::chrono::steady_clock::now() + stressTime();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int r = t % kReaders;
            const bool owner = t < kReaders;
            auto reopenAt = std::chrono::steady_clock::now() + kReopenPeriod;
            for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
                const int h = handles[r].load();
                if (owner && std::chrono::steady_clock::now() >= reopenAt) {
                    reopenAt += kReopenPeriod;
                    check("JT_CloseReader", lane->JT_CloseReader(h));
                    const int reopened = lane.open(ports[r]);
                    if (reopened <= 0) tally.wrong("reopen gave " + std::to_string(reopened));
                    handles[r] = reopened;
                    continue;
                }
                switch ((i + t) % 8) {
                    case 0: {
                        char id[40] = {};
                        char api[20] = {};
                        const int rc = lane->JT_ReaderVersion(h, id, sizeof id, api, sizeof api);
                        check("JT_ReaderVersion", rc);
                        if (rc == 0 && std::string(id) != "KMT_SIMR_V1.0.0") {
                            tally.wrong(std::string("another reader's answer: ") + id);
                        }
                        break;
                    }
                    case 1:
                        check("JT_LEDDisplay", lane->JT_LEDDisplay(h, 1, 2, 3));
                        break;
                    case 2:
                        check("JT_SelectRWUnit",
                              lane->JT_SelectRWUnit(h, static_cast<unsigned char>(i % 3)));
                        break;
                    case 3:
                        check("JT_ResetRF", lane->JT_ResetRF(h));
                        break;
                    case 4: {
                        int place = 0;
                        char serial[9] = {};
                        check("JT_OpenCard", lane->JT_OpenCard(h, &place, serial));
                        break;
                    }
                    case 5:
                        check("JT_CloseCard", lane->JT_CloseCard(h));
                        break;
                    case 6: {
                        int status = 0;
                        check("JT_GetStatus", lane->JT_GetStatus(h, &status));
                        lane->JT_GetLastError(h);
                        break;
                    }
                    default: {
                        char command[] = "0084000008";
                        unsigned char reply[64];
                        int len = 0;
                        const int rc = lane->JT_CPUCommand(h, command, 10, reply, &len);
                        // No card in the field: the reader refuses it.
                        check("JT_CPUCommand", rc == -2000 ? -2000 : rc);
                        break;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int r = 0; r < kReaders; ++r) EXPECT_EQ(lane->JT_CloseReader(handles[r]), 0) << r;

    std::printf("stress (%s): %d calls by %d threads on %d readers\n", variantName(GetParam()),
                tally.calls(), kThreads, kReaders);
    tally.print();
    EXPECT_TRUE(tally.wrongs().empty())
        << tally.wrongs().front() << " (" << tally.wrongs().size() << " in all)";
    EXPECT_EQ(threadCountSettled(threadsBefore), threadsBefore) << "a thread outlived its reader";
}

INSTANTIATE_TEST_SUITE_P(Lane, Stress, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

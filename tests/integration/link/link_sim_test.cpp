// The link client against the reader simulator: the link comes up, requests
// get their responses, lost acknowledgements and a silent reader are
// survived, chains travel both ways, and closing leaves nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kmtppp/kmtlink.h"
#include "thread_count.h"
#include "tollrdr_sim/simulator.h"
#include "watched_link.h"

namespace {

using tollrdr::sim::Bytes;
using tollrdr::sim::Simulator;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Names starting with a dot are skipped, which drops "." and "..". When the path is /proc/self/fd,
// the descriptor opened here for the listing is counted too, so a result is only good for
// comparing with another result of this function.
int countEntries(const char* path) {
    DIR* dir = opendir(path);
    int n = 0;
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

// Polls about once a millisecond. The predicate is tried one last time after the deadline, so a
// condition that came true during the final sleep still counts.
template <class Pred>
bool eventually(Pred pred, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Counts overlapping matches as well, because the search resumes one byte after the start of the
// last match, not after its end. The end check comes before the loop's increment, so the iterator
// never moves past the end.
size_t occurrences(const Bytes& haystack, const Bytes& needle) {
    size_t n = 0;
    for (auto it = haystack.begin();; ++it) {
        it = std::search(it, haystack.end(), needle.begin(), needle.end());
        if (it == haystack.end()) return n;
        ++n;
    }
}

// Answers every request with its code, status 0 and `extra` bytes.
tollrdr::sim::Handler echo(size_t extra = 2) {
    return [extra](const Bytes& request) -> std::optional<Bytes> {
        Bytes r{request[0], 0x00};
        // The value wraps at 256: i = 85 gives 255 and i = 86 gives 2. A test that builds the
        // expected bytes needs the same cast.
        for (size_t i = 0; i < extra; ++i) r.push_back(static_cast<uint8_t>(i * 3));
        return r;
    };
}

// Each test gets its own simulator and link. The link is not opened in SetUp, so a test can
// replace the handler before it calls open().
class LinkSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim.setHandler(echo());
        sim.start();
    }

    void open() {
        const auto start = Clock::now();
        ASSERT_EQ(link.OpenLink(sim.deviceName().c_str(), os::LineSettings{}), 0);
        EXPECT_LT(Clock::now() - start, milliseconds(4000));
    }

    // The answer lands in the fixture's one response buffer, which the next call reuses, so check
    // it before calling again. Threads calling at the same time need buffers of their own.
    int call(const Bytes& request, int timeoutMs = 3000, int* respLen = nullptr) {
        return link.LinkAPI(request.data(), static_cast<short>(request.size()), response, timeoutMs,
                            respLen);
    }

    // Members are destroyed in reverse order, so the link goes away while the simulator it talks
    // to still exists. Keep sim declared before link.
    Simulator sim;
    WatchedLink link;
    BYTE response[TKMTLink::kRecvBufSize];
};

TEST_F(LinkSimTest, LinkComesUpAndARequestGetsItsResponse) {
    open();
    EXPECT_TRUE(sim.waitLinkUp(milliseconds(500)));
    int len = -1;
    EXPECT_EQ(call({0xA5, 0x01, 0x02, 0x03}, 3000, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(Bytes(response, response + 4), (Bytes{0xA5, 0x00, 0x00, 0x03}));
    auto records = sim.waitForRecords(1, milliseconds(100));
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->at(0).bytes, (Bytes{0xA5, 0x01, 0x02, 0x03}));
}

TEST_F(LinkSimTest, ManyExchangesInARowKeepTheirOrder) {
    open();
    for (int i = 0; i < 50; ++i) {
        // The 50 codes run from 0x40 to 0x71 without repeating, so a response left over from an
        // earlier exchange would show up as a wrong code.
        Bytes request{static_cast<uint8_t>(0x40 + i % 64), static_cast<uint8_t>(i)};
        ASSERT_EQ(call(request), 0) << i;
        ASSERT_EQ(response[0], request[0]) << i;
    }
    EXPECT_EQ(sim.recordCount(), 50u);
}

// Callers on one link take turns: each gets the response to its own request,
// even when all requests carry the same code.
TEST_F(LinkSimTest, ConcurrentCallersEachGetTheirOwnResponse) {
    sim.setHandler([](const Bytes& request) -> std::optional<Bytes> {
        return Bytes{request[0], 0x00, request[1], request[2]};
    });
    open();
    constexpr int kThreads = 4;
    constexpr int kCalls = 60;
    // Each thread touches only its own element and the totals are read after join(), so no lock is
    // needed.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            BYTE own[TKMTLink::kRecvBufSize];
            for (int i = 0; i < kCalls; ++i) {
                const BYTE request[3] = {0xA5, static_cast<BYTE>(t), static_cast<BYTE>(i)};
                int len = 0;
                const int rc = link.LinkAPI(request, 3, own, 3000, &len);
                // The handler puts the caller's number and the call's number in bytes 2 and 3, so
                // a response delivered to the wrong caller, or late, is counted here.
                if (rc != 0 || len != 4 || own[2] != t || own[3] != i) ++wrong[t];
            }
        });
    }
    for (auto& c : callers) c.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "caller " << t;
    EXPECT_EQ(sim.recordCount(), static_cast<size_t>(kThreads * kCalls));
}

TEST_F(LinkSimTest, LostAcknowledgementIsRecoveredByAnEnquiry) {
    open();
    // Forgets the bytes of the opening sequence, so the counts below cover only this exchange.
    sim.clearBytes();
    sim.dropNextAcks(1);
    // The response still arrives; the frame it answers stays unacknowledged
    // until the enquiry 200 ms later is answered.
    EXPECT_EQ(call({0xA6, 0x44}), 0);
    const Bytes enquiry{0x02, 0x01, 0x80, 0x80, 0x03};
    EXPECT_TRUE(eventually([&] { return occurrences(sim.bytesReceived(), enquiry) >= 1; },
                           milliseconds(1000)));
    // The next request can only go out once the first frame is complete.
    EXPECT_EQ(call({0xA7, 0x45}), 0);
    // The byte before the closing 03 is the sum 00 + A6 + 44 = EA, so it has to change along with
    // the request bytes.
    const Bytes firstFrame{0x02, 0x10, 0x03, 0x00, 0xA6, 0x44, 0xEA, 0x03};
    EXPECT_EQ(occurrences(sim.bytesReceived(), firstFrame), 1u) << "the frame was not sent again";
    EXPECT_EQ(sim.recordCount(), 2u);
}

TEST_F(LinkSimTest, SilentReaderEndsTheCallWith252AndTheLinkRecoversByItself) {
    open();
    sim.setSilent(true);
    EXPECT_EQ(call({0xA7}, 1000), 252);
    // Twenty unanswered enquiries later the link is declared lost: a call
    // ends at once, there is no reader to wait for...
    ASSERT_TRUE(link.waitCause(2, 1, milliseconds(5000)));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(call({0xA7}, 2000), 253);
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(500));
    // ...and comes back on its own once the reader speaks again.
    sim.setSilent(false);
    ASSERT_TRUE(link.waitCause(0, 2, milliseconds(1500)));
    EXPECT_TRUE(link.Connected());
    EXPECT_EQ(call({0xA8, 0x01}), 0);
    EXPECT_EQ(response[0], 0xA8);
}

TEST_F(LinkSimTest, ReaderResetIsSurvived) {
    open();
    sim.sendResetRequest();
    ASSERT_TRUE(link.waitCause(1, 1, milliseconds(1000)));
    ASSERT_TRUE(link.waitCause(0, 2, milliseconds(1500)));
    EXPECT_EQ(call({0xA9}), 0);
}

TEST_F(LinkSimTest, ChainedRequestAndChainedResponse) {
    sim.setHandler(echo(698));  // a 700-byte response: three packets
    open();
    Bytes request(600);
    request[0] = 0xAA;
    for (size_t i = 1; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i);
    int len = -1;
    EXPECT_EQ(call(request, 3000, &len), 0);
    // Must stop the test on a wrong length: the comparison below reads 700 bytes of the buffer
    // whatever arrived.
    ASSERT_EQ(len, 700);
    Bytes expected{0xAA, 0x00};
    for (size_t i = 0; i < 698; ++i) expected.push_back(static_cast<uint8_t>(i * 3));
    EXPECT_EQ(Bytes(response, response + 700), expected);
    auto records = sim.waitForRecords(1, milliseconds(100));
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->at(0).bytes, request) << "reassembled by the reader";
}

// The simulated reader keeps chain parts until a last packet comes, as a
// reader does: a request that cannot be queued whole must send no part of
// itself, or its first parts would be joined to the next request's last
// packet into a record made of two requests.
TEST_F(LinkSimTest, ARequestThatCannotGoWholeSendsNoPartOfItself) {
    open();
    Bytes tooLong(7300, 0x5A);  // 30 packets: more than the link queues at once
    tooLong[0] = 0xAB;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(call(tooLong, 2000), 252);
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(1000));
    EXPECT_EQ(call({0xAC, 0x01}), 0);
    const auto records = sim.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes, (Bytes{0xAC, 0x01}));
}

TEST(LinkSimLifecycle, ClosingStopsEveryThreadAndClosesThePort) {
    Simulator sim;
    sim.setHandler(echo());
    sim.start();
    std::thread([] {}).join();  // let runtimes start any helper thread first
    // Both baselines are taken after the simulator has started, so its own threads and descriptors
    // are included and only the link's show as a difference.
    const int threads = tollrdr::testsupport::settledThreadCount();
    const int fds = countEntries("/proc/self/fd");
    {
        TKMTLink link(true);
        ASSERT_EQ(link.OpenLink(sim.deviceName().c_str(), os::LineSettings{}), 0);
        BYTE resp[TKMTLink::kRecvBufSize];
        const BYTE req[] = {0xA5, 0x00};
        ASSERT_EQ(link.LinkAPI(req, 2, resp, 3000), 0);
        // An open link accounts for exactly three threads, which also shows that the later return
        // to the baseline is a real change.
        EXPECT_EQ(tollrdr::testsupport::settledThreadCount(), threads + 3);
        EXPECT_EQ(link.CloseLink(), 0);
        EXPECT_FALSE(link.Connected());
    }
    EXPECT_TRUE(eventually([&] { return tollrdr::testsupport::settledThreadCount() == threads; },
                           milliseconds(1000)));
    // Compared only after the thread count has had time to drop back. The simulator is still
    // running, as it was for the baseline.
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

}  // namespace

// The simulated line: pass-through, pacing, latency and seeded faults.
#include "tollrdr_sim/line_model.h"

#include <gtest/gtest.h>

namespace tollrdr::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

struct Collect : LineSink {
    std::vector<Bytes> chunks;
    void lineBytes(const uint8_t* data, size_t len) override {
        chunks.emplace_back(data, data + len);
    }
};

class LineModelTest : public ::testing::Test {
protected:
    Collect host, reader;
    LineModel::Clock::time_point t0 = LineModel::Clock::time_point{} + 1h;
    const Bytes frame{0x02, 0x01, 0x41, 0x41, 0x03};

    LineModel make(LineSettings s = {}) { return LineModel(host, reader, s); }
};

TEST_F(LineModelTest, PassesBytesStraightThroughByDefault) {
    LineModel line = make();
    line.sendToHost(frame.data(), frame.size(), t0);
    line.receiveFromHost(frame.data(), 2, t0);
    EXPECT_EQ(host.chunks, std::vector<Bytes>{frame});
    EXPECT_EQ(reader.chunks, (std::vector<Bytes>{{0x02, 0x01}}));
    EXPECT_FALSE(line.nextDeadline());
    EXPECT_EQ(line.incomingFrameCopies(), 1);
}

TEST_F(LineModelTest, PacesFramesAtTenBitsPerByte) {
    LineSettings s;
    s.baud = 10'000;  // 1 ms per byte
    LineModel line = make(s);
    line.sendToHost(frame.data(), frame.size(), t0);
    line.sendToHost(frame.data(), frame.size(), t0);  // queued behind the first
    EXPECT_EQ(line.nextDeadline(), t0 + 5ms);
    line.release(t0 + 4ms);
    EXPECT_TRUE(host.chunks.empty());
    line.release(t0 + 5ms);
    EXPECT_EQ(host.chunks.size(), 1u);
    EXPECT_EQ(line.nextDeadline(), t0 + 10ms);
    line.release(t0 + 10ms);
    EXPECT_EQ(host.chunks.size(), 2u);

    line.receiveFromHost(frame.data(), frame.size(), t0 + 20ms);
    EXPECT_EQ(line.nextDeadline(), t0 + 25ms);
    line.release(t0 + 25ms);
    EXPECT_EQ(reader.chunks, std::vector<Bytes>{frame});
}

TEST_F(LineModelTest, AddsLatencyAndKeepsOrder) {
    LineSettings s;
    s.toHost.delay = 50ms;
    LineModel line = make(s);
    line.sendToHost(frame.data(), frame.size(), t0);
    s.toHost.delay = 0ms;
    line.configure(s);
    const Bytes second{0x02, 0x01, 0x40, 0x40, 0x03};
    line.sendToHost(second.data(), second.size(), t0 + 1ms);  // may not overtake
    line.release(t0 + 49ms);
    EXPECT_TRUE(host.chunks.empty());
    line.release(t0 + 50ms);
    EXPECT_EQ(host.chunks, (std::vector<Bytes>{frame, second}));
}

// Which of 64 frames survive a 50 % drop rate.
std::vector<size_t> survivors(uint64_t seed) {
    Collect host, reader;
    LineSettings s;
    s.seed = seed;
    s.toHost.dropFrameRate = 0.5;
    LineModel line(host, reader, s);
    std::vector<size_t> kept;
    for (size_t i = 0; i < 64; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        line.sendToHost(&b, 1, LineModel::Clock::time_point{});
        if (!host.chunks.empty() && host.chunks.back()[0] == b) kept.push_back(i);
    }
    return kept;
}

TEST_F(LineModelTest, TheSameSeedLosesTheSameFrames) {
    EXPECT_EQ(survivors(7), survivors(7));
    EXPECT_NE(survivors(7), survivors(8));
    const size_t n = survivors(7).size();
    EXPECT_GT(n, 16u);
    EXPECT_LT(n, 48u);
}

TEST_F(LineModelTest, FlipsExactlyOneBitPerByteAtRateOne) {
    LineSettings s;
    s.toReader.bitFlipRate = 1.0;
    LineModel line = make(s);
    const Bytes data{0x00, 0xFF, 0x55, 0x02};
    line.receiveFromHost(data.data(), data.size(), t0);
    ASSERT_EQ(reader.chunks.size(), 1u);
    ASSERT_EQ(reader.chunks[0].size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(__builtin_popcount(reader.chunks[0][i] ^ data[i]), 1) << i;
    }
}

TEST_F(LineModelTest, NoiseComesBeforeTheFrameAndNeverLooksLikeAFrameStart) {
    LineSettings s;
    s.toHost.noiseRate = 1.0;
    s.toHost.maxNoiseBytes = 8;
    LineModel line = make(s);
    for (int i = 0; i < 50; ++i) line.sendToHost(frame.data(), frame.size(), t0);
    ASSERT_EQ(host.chunks.size(), 50u);
    for (const Bytes& c : host.chunks) {
        ASSERT_GT(c.size(), frame.size());
        ASSERT_LE(c.size(), frame.size() + 8);
        const size_t noise = c.size() - frame.size();
        EXPECT_EQ(Bytes(c.begin() + static_cast<long>(noise), c.end()), frame);
        for (size_t i = 0; i < noise; ++i) {
            EXPECT_NE(c[i], 0x02);
            EXPECT_NE(c[i], 0x10);
        }
    }
}

TEST_F(LineModelTest, DuplicatesAndDropsFramesAtRateOne) {
    LineSettings s;
    s.toHost.duplicateRate = 1.0;
    s.toReader.dropFrameRate = 1.0;
    LineModel line = make(s);
    line.sendToHost(frame.data(), frame.size(), t0);
    EXPECT_EQ(host.chunks, (std::vector<Bytes>{frame, frame}));
    EXPECT_EQ(line.incomingFrameCopies(), 0);
    s.toReader = {};
    s.toReader.duplicateRate = 1.0;
    line.configure(s);
    EXPECT_EQ(line.incomingFrameCopies(), 2);
}

// A reader at another speed than the host: each direction whose ends
// disagree carries garbage, as many bytes as the receiver's speed makes of
// the sender's, and never a byte that could start, end or stuff a frame.
// An adapter's latency timer: a short frame waits for the timer, a full USB
// packet leaves at once, the rest of a long frame waits again, the host's
// own bytes are never held, and order is kept throughout.
TEST_F(LineModelTest, TheAdaptersLatencyTimerHoldsShortPacketsOnly) {
    LineSettings s;
    s.hostAdapter.period = 16ms;
    LineModel line = make(s);

    line.sendToHost(frame.data(), frame.size(), t0);
    EXPECT_TRUE(host.chunks.empty());
    EXPECT_EQ(line.pendingBytes(), frame.size());
    EXPECT_EQ(line.nextDeadline(), t0 + 16ms);
    line.sendToHost(frame.data(), frame.size(), t0 + 10ms);  // the timer still runs from t0
    line.release(t0 + 15ms);
    EXPECT_TRUE(host.chunks.empty());
    line.release(t0 + 16ms);
    Bytes two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    EXPECT_EQ(host.chunks, std::vector<Bytes>{two});
    EXPECT_FALSE(line.nextDeadline());

    // 130 bytes: two full packets of 62 at once, 6 bytes after the timer.
    host.chunks.clear();
    Bytes longFrame(130);
    for (size_t i = 0; i < longFrame.size(); ++i) longFrame[i] = static_cast<uint8_t>(i);
    line.sendToHost(longFrame.data(), longFrame.size(), t0 + 100ms);
    ASSERT_EQ(host.chunks.size(), 2u);
    EXPECT_EQ(host.chunks[0], Bytes(longFrame.begin(), longFrame.begin() + 62));
    EXPECT_EQ(host.chunks[1], Bytes(longFrame.begin() + 62, longFrame.begin() + 124));
    EXPECT_EQ(line.nextDeadline(), t0 + 116ms);
    line.receiveFromHost(frame.data(), frame.size(), t0 + 101ms);
    EXPECT_EQ(reader.chunks, std::vector<Bytes>{frame});
    line.release(t0 + 116ms);
    ASSERT_EQ(host.chunks.size(), 3u);
    EXPECT_EQ(host.chunks[2], Bytes(longFrame.begin() + 124, longFrame.end()));
    EXPECT_EQ(line.pendingBytes(), 0u);
}

// On a paced line the timer runs from the moment the bytes come off the
// wire; a 1 ms timer (a driver in low-latency mode) costs 1 ms.
TEST_F(LineModelTest, TheLatencyTimerRunsFromTheBytesArrival) {
    LineSettings s;
    s.baud = 10'000;  // 1 ms per byte
    s.hostAdapter.period = 1ms;
    LineModel line = make(s);
    line.sendToHost(frame.data(), frame.size(), t0);
    EXPECT_EQ(line.nextDeadline(), t0 + 5ms);
    line.release(t0 + 5ms);
    EXPECT_TRUE(host.chunks.empty());
    EXPECT_EQ(line.nextDeadline(), t0 + 6ms);
    line.release(t0 + 6ms);
    EXPECT_EQ(host.chunks, std::vector<Bytes>{frame});
}

TEST_F(LineModelTest, MismatchedSpeedsTurnEveryByteIntoGarbage) {
    struct Row {
        LineSpeeds speeds;
        size_t toReader;  // bytes the reader gets of 256
        size_t toHost;    // bytes the host gets of 256
        bool passesThrough = false;
    };
    const Row rows[] = {
        {{9600, 38400, 38400}, 64, 1024},         // the host four times faster
        {{38400, 9600, 9600}, 1024, 64},          // four times slower
        {{9600, 9600, 19200}, 256, 512},          // only the host's receive speed differs
        {{57600, 57600, 57600}, 256, 256, true},  // the same speed: the bytes themselves
        {{0, 1200, 1200}, 256, 256, true},        // a reader at any speed
    };
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    for (const Row& r : rows) {
        host.chunks.clear();
        reader.chunks.clear();
        LineModel line = make();
        line.setSpeeds(r.speeds);
        line.receiveFromHost(all.data(), all.size(), t0);
        line.sendToHost(all.data(), all.size(), t0);
        Bytes toReader, toHost;
        for (const Bytes& c : reader.chunks) toReader.insert(toReader.end(), c.begin(), c.end());
        for (const Bytes& c : host.chunks) toHost.insert(toHost.end(), c.begin(), c.end());
        EXPECT_EQ(toReader.size(), r.toReader) << r.speeds.reader;
        EXPECT_EQ(toHost.size(), r.toHost) << r.speeds.reader;
        if (r.passesThrough) {
            EXPECT_EQ(toReader, all);
            EXPECT_EQ(toHost, all);
            continue;
        }
        for (const Bytes* got : {&toReader, &toHost}) {
            if (got->size() == 256 && *got == all) continue;  // a direction whose speeds agree
            for (uint8_t b : *got) {
                EXPECT_TRUE(b != 0x02 && b != 0x03 && b != 0x10) << static_cast<int>(b);
            }
        }
    }
}

}  // namespace
}  // namespace tollrdr::sim

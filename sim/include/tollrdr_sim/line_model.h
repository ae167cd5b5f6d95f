// The serial line between the host and the simulated reader.
//
// Every byte the simulator reads from its port and every frame it writes
// passes through one LineModel, which can make the line behave like a real
// one: pacing at a baud rate (10 bits per byte), extra latency, and seeded
// random faults (lost and duplicated frames, flipped bits, noise bytes
// between frames) in either direction, and a USB serial adapter's latency
// timer at the host's end. With default settings it passes bytes straight
// through without copying or buffering.
//
// Pacing is modelled per chunk: a frame (or a chunk read from the port)
// occupies the line for its bytes' time after the previous one, and is
// handed on whole when its last byte would have arrived. Nothing can act on
// a frame before its last byte anyway.
//
// Threads: a LineModel belongs to the simulator's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tollrdr::sim {

// The faults of one direction. Rates are probabilities from 0 to 1.
struct LineDirection {
    double dropFrameRate = 0.0;  // a whole frame is lost
    double duplicateRate = 0.0;  // a frame arrives twice
    double bitFlipRate = 0.0;    // per byte: one of its bits is inverted
    // Per frame (or chunk read from the port): one bit of one of its bytes
    // is inverted, so a frame never carries two flips that could cancel out
    // in its checksum.
    double frameBitFlipRate = 0.0;
    double noiseRate = 0.0;              // per frame or chunk: noise bytes come first
    int maxNoiseBytes = 4;               // 1 to this many noise bytes per burst
    std::chrono::microseconds delay{0};  // latency added on the line

    bool faultFree() const {
        return dropFrameRate <= 0 && duplicateRate <= 0 && bitFlipRate <= 0 &&
               frameBitFlipRate <= 0 && noiseRate <= 0;
    }
};

// The speeds the two ends of the line run at, for a reader that listens at
// one speed only. While the host transmits at another speed than the
// reader's, the reader's decoder gets garbage for the host's bytes; while
// the host receives at another speed, the host gets garbage for the
// reader's. The garbage never holds a frame's start, end or stuffing byte,
// so neither side sees a frame. 0 anywhere: the speeds match.
struct LineSpeeds {
    uint32_t reader = 0;
    uint32_t hostTransmit = 0;
    uint32_t hostReceive = 0;
};

// A USB serial adapter at the host's end of the line, with a latency timer
// (as adapters with FTDI chips have, 16 ms by default): the reader's bytes
// reach the host in USB packets, a full one as soon as `packetBytes` bytes
// wait, else what waits once `period` has passed since the first of them
// arrived. A driver in low-latency mode sets the timer to 1 ms. The host's
// bytes go out at once. period 0: no adapter.
struct LatencyTimer {
    std::chrono::microseconds period{0};
    size_t packetBytes = 62;
};

struct LineSettings {
    uint32_t baud = 0;  // 0: no pacing
    uint64_t seed = 1;  // the same seed gives the same faults for the same traffic
    LineDirection toReader;
    LineDirection toHost;
    LatencyTimer hostAdapter;
};

// Where the line delivers bytes.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void lineBytes(const uint8_t* data, size_t len) = 0;
};

class LineModel {
public:
    using Clock = std::chrono::steady_clock;

    // `hostWire` receives what goes out to the host, `readerInput` what the
    // reader's decoder gets.
    LineModel(LineSink& hostWire, LineSink& readerInput, const LineSettings& settings = {});

    // New settings apply to traffic from now on; bytes already on the line
    // keep their times. The random generator restarts from the new seed.
    void configure(const LineSettings& settings);
    const LineSettings& settings() const { return settings_; }

    // The two ends' speeds (see LineSpeeds), for the bytes from now on.
    void setSpeeds(const LineSpeeds& speeds) { speeds_ = speeds; }
    const LineSpeeds& speeds() const { return speeds_; }

    // One encoded frame from the reader to the host.
    void sendToHost(const uint8_t* frame, size_t len, Clock::time_point now);
    // Bytes just read from the port, on their way to the reader's decoder.
    void receiveFromHost(const uint8_t* data, size_t len, Clock::time_point now);
    // How many times a frame decoded from the host's bytes reaches the
    // reader: 0 (lost), 1, or 2 (duplicated).
    int incomingFrameCopies();

    // Hands on everything due by `now` (the adapter's packets included).
    void release(Clock::time_point now);
    std::optional<Clock::time_point> nextDeadline() const;

    // Bytes still on the line in either direction.
    size_t pendingBytes() const;

private:
    struct Chunk {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    struct Direction {
        std::deque<Chunk> queue;
        Clock::time_point txFreeAt{};     // when the line is free to start the next chunk
        Clock::time_point lastArrival{};  // keeps arrivals in order when the delay changes
    };

    bool immediate(const Direction& dir, const LineDirection& faults) const;
    void schedule(Direction& dir, const LineDirection& faults, std::vector<uint8_t> bytes,
                  Clock::time_point now);
    // Noise, the bytes with bits flipped, then onto the line: handed on now
    // when nothing paces or delays it, else queued.
    void transmit(Direction& dir, const LineDirection& faults, LineSink& sink, const uint8_t* data,
                  size_t len, Clock::time_point now);
    void addNoise(const LineDirection& faults, std::vector<uint8_t>& out);
    void flipBits(const LineDirection& faults, uint8_t* data, size_t len);
    static void releaseDirection(Direction& dir, LineSink& sink, Clock::time_point now);

    // The host's end: straight to the host, or through the adapter, whose
    // packets leave as they fill or when the timer runs out.
    class HostEnd : public LineSink {
    public:
        explicit HostEnd(LineModel& model) : model_(model) {}
        void lineBytes(const uint8_t* data, size_t len) override;
        Clock::time_point arrival{};  // when the bytes handed on now arrive

    private:
        LineModel& model_;
    };
    bool adapterOn() const { return settings_.hostAdapter.period.count() > 0; }
    void adapterTake(const uint8_t* data, size_t len, Clock::time_point arrival);
    void adapterRelease(Clock::time_point now);

    bool chance(double rate);
    uint64_t nextRandom();

    // What a receiver at `to` baud makes of bytes sent at `from` baud;
    // `phase` carries the part of a byte left from one chunk to the next.
    static std::vector<uint8_t> garble(const uint8_t* data, size_t len, uint32_t from, uint32_t to,
                                       uint64_t& phase);

    LineSink& hostWire_;
    LineSink& readerInput_;
    LineSettings settings_;
    LineSpeeds speeds_;
    uint64_t toReaderPhase_ = 0;
    uint64_t toHostPhase_ = 0;
    uint64_t rng_ = 0;
    Direction toHost_;
    Direction toReader_;
    HostEnd hostEnd_{*this};
    std::vector<uint8_t> adapterHeld_;      // the reader's bytes the adapter holds
    Clock::time_point adapterHeldSince_{};  // when the first of them arrived
};

}  // namespace tollrdr::sim

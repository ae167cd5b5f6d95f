// The simulated serial line (see line_model.h).
#include "tollrdr_sim/line_model.h"

#include <algorithm>

#include "tollrdr_sim/random_seed.h"

namespace tollrdr::sim {

LineModel::LineModel(LineSink& hostWire, LineSink& readerInput, const LineSettings& settings)
    : hostWire_(hostWire), readerInput_(readerInput) {
    configure(settings);
}

void LineModel::configure(const LineSettings& settings) {
    settings_ = settings;
    rng_ = settings.seed;
}

// The same generator on every platform, so a seed replays the same faults
// anywhere.
uint64_t LineModel::nextRandom() { return splitMix64(rng_); }

bool LineModel::chance(double rate) {
    if (rate <= 0.0) return false;
    if (rate >= 1.0) return true;
    return static_cast<double>(nextRandom() >> 11) * 0x1.0p-53 < rate;
}

bool LineModel::immediate(const Direction& dir, const LineDirection& faults) const {
    return settings_.baud == 0 && faults.delay.count() <= 0 && dir.queue.empty();
}

void LineModel::schedule(Direction& dir, const LineDirection& faults, std::vector<uint8_t> bytes,
                         Clock::time_point now) {
    Clock::time_point end = std::max(now, dir.txFreeAt);
    if (settings_.baud > 0) {
        const auto perByte = std::chrono::nanoseconds(10'000'000'000LL / settings_.baud);
        end += perByte * static_cast<int64_t>(bytes.size());
    }
    dir.txFreeAt = end;
    const Clock::time_point arrival = std::max(end + faults.delay, dir.lastArrival);
    dir.lastArrival = arrival;
    dir.queue.push_back(Chunk{arrival, std::move(bytes)});
}

// Noise never contains STX or DLE: it stands for line garbage between
// frames, which a receiver must skip, not for a fake frame start that would
// swallow the real frame behind it (bit flips and drops cover lost frames).
void LineModel::addNoise(const LineDirection& faults, std::vector<uint8_t>& out) {
    if (!chance(faults.noiseRate)) return;
    const int most = std::max(1, faults.maxNoiseBytes);
    const int count = 1 + static_cast<int>(nextRandom() % static_cast<uint64_t>(most));
    for (int i = 0; i < count; ++i) {
        uint8_t b = static_cast<uint8_t>(nextRandom());
        if (b == 0x02 || b == 0x10) b ^= 0x80;
        out.push_back(b);
    }
}

void LineModel::flipBits(const LineDirection& faults, uint8_t* data, size_t len) {
    if (len > 0 && chance(faults.frameBitFlipRate)) {
        data[nextRandom() % len] ^= static_cast<uint8_t>(1u << (nextRandom() % 8));
    }
    if (faults.bitFlipRate <= 0.0) return;
    for (size_t i = 0; i < len; ++i) {
        if (chance(faults.bitFlipRate)) data[i] ^= static_cast<uint8_t>(1u << (nextRandom() % 8));
    }
}

void LineModel::sendToHost(const uint8_t* frame, size_t len, Clock::time_point now) {
    std::vector<uint8_t> garbage;
    if (speeds_.reader != 0 && speeds_.hostReceive != 0 && speeds_.hostReceive != speeds_.reader) {
        garbage = garble(frame, len, speeds_.reader, speeds_.hostReceive, toHostPhase_);
        frame = garbage.data();
        len = garbage.size();
    }
    const LineDirection& faults = settings_.toHost;
    hostEnd_.arrival = now;
    if (faults.faultFree() && immediate(toHost_, faults)) {
        hostEnd_.lineBytes(frame, len);
        return;
    }
    if (chance(faults.dropFrameRate)) return;
    const int copies = chance(faults.duplicateRate) ? 2 : 1;
    for (int c = 0; c < copies; ++c) transmit(toHost_, faults, hostEnd_, frame, len, now);
}

void LineModel::receiveFromHost(const uint8_t* data, size_t len, Clock::time_point now) {
    std::vector<uint8_t> garbage;
    if (speeds_.reader != 0 && speeds_.hostTransmit != 0 &&
        speeds_.hostTransmit != speeds_.reader) {
        garbage = garble(data, len, speeds_.hostTransmit, speeds_.reader, toReaderPhase_);
        data = garbage.data();
        len = garbage.size();
    }
    const LineDirection& faults = settings_.toReader;
    if (faults.bitFlipRate <= 0 && faults.frameBitFlipRate <= 0 && faults.noiseRate <= 0 &&
        immediate(toReader_, faults)) {
        readerInput_.lineBytes(data, len);
        return;
    }
    transmit(toReader_, faults, readerInput_, data, len, now);
}

void LineModel::transmit(Direction& dir, const LineDirection& faults, LineSink& sink,
                         const uint8_t* data, size_t len, Clock::time_point now) {
    std::vector<uint8_t> bytes;
    bytes.reserve(len + static_cast<size_t>(std::max(0, faults.maxNoiseBytes)));
    addNoise(faults, bytes);
    const size_t start = bytes.size();
    bytes.insert(bytes.end(), data, data + len);
    flipBits(faults, bytes.data() + start, len);
    if (immediate(dir, faults)) {
        sink.lineBytes(bytes.data(), bytes.size());
    } else {
        schedule(dir, faults, std::move(bytes), now);
    }
}

int LineModel::incomingFrameCopies() {
    const LineDirection& faults = settings_.toReader;
    if (chance(faults.dropFrameRate)) return 0;
    return chance(faults.duplicateRate) ? 2 : 1;
}

void LineModel::releaseDirection(Direction& dir, LineSink& sink, Clock::time_point now) {
    while (!dir.queue.empty() && dir.queue.front().due <= now) {
        Chunk chunk = std::move(dir.queue.front());
        dir.queue.pop_front();
        sink.lineBytes(chunk.bytes.data(), chunk.bytes.size());
    }
}

void LineModel::release(Clock::time_point now) {
    releaseDirection(toReader_, readerInput_, now);
    hostEnd_.arrival = now;
    releaseDirection(toHost_, hostEnd_, now);
    adapterRelease(now);
}

std::optional<LineModel::Clock::time_point> LineModel::nextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const Direction* dir : {&toHost_, &toReader_}) {
        if (dir->queue.empty()) continue;
        const auto due = dir->queue.front().due;
        if (!next || due < *next) next = due;
    }
    if (!adapterHeld_.empty()) {
        // Settings without the adapter any more hand its bytes on at once.
        const auto due =
            adapterOn() ? adapterHeldSince_ + settings_.hostAdapter.period : adapterHeldSince_;
        if (!next || due < *next) next = due;
    }
    return next;
}

size_t LineModel::pendingBytes() const {
    size_t n = adapterHeld_.size();
    for (const Direction* dir : {&toHost_, &toReader_}) {
        for (const Chunk& c : dir->queue) n += c.bytes.size();
    }
    return n;
}

void LineModel::HostEnd::lineBytes(const uint8_t* data, size_t len) {
    if (!model_.adapterOn()) {
        model_.hostWire_.lineBytes(data, len);
        return;
    }
    model_.adapterTake(data, len, arrival);
}

// Full packets leave at once; the rest waits for the timer, which runs from
// the arrival of the first byte that waits.
void LineModel::adapterTake(const uint8_t* data, size_t len, Clock::time_point arrival) {
    const size_t packet = std::max<size_t>(1, settings_.hostAdapter.packetBytes);
    if (adapterHeld_.empty()) adapterHeldSince_ = arrival;
    adapterHeld_.insert(adapterHeld_.end(), data, data + len);
    size_t sent = 0;
    while (adapterHeld_.size() - sent >= packet) {
        hostWire_.lineBytes(adapterHeld_.data() + sent, packet);
        sent += packet;
    }
    if (sent == 0) return;
    adapterHeld_.erase(adapterHeld_.begin(), adapterHeld_.begin() + static_cast<ptrdiff_t>(sent));
    adapterHeldSince_ = arrival;
}

void LineModel::adapterRelease(Clock::time_point now) {
    if (adapterHeld_.empty()) return;
    if (adapterOn() && now < adapterHeldSince_ + settings_.hostAdapter.period) return;
    hostWire_.lineBytes(adapterHeld_.data(), adapterHeld_.size());
    adapterHeld_.clear();
}

// A receiver at the wrong speed samples the sender's bits at the wrong
// times: a slower one sees fewer bytes than were sent, a faster one more,
// and what it sees is mostly runs of ones and zeros with framing errors.
// The values come from a set that holds no frame start, end or stuffing
// byte, so no frame can ever be read out of them.
std::vector<uint8_t> LineModel::garble(const uint8_t* data, size_t len, uint32_t from, uint32_t to,
                                       uint64_t& phase) {
    static constexpr uint8_t kGarbage[] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
    static constexpr uint64_t kMostPerByte = 8;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < len; ++i) {
        // Bytes the receiver frames from this one, counted in 1/from steps.
        phase += to;
        uint64_t n = std::min<uint64_t>(phase / from, kMostPerByte);
        phase %= from;
        for (uint64_t k = 0; k < n; ++k) {
            out.push_back(kGarbage[(data[i] + k) % sizeof kGarbage]);
        }
    }
    return out;
}

}  // namespace tollrdr::sim

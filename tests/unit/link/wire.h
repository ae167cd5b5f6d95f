// Test-side view of the serial line: a pty pair whose slave the library
// opens as its port, and a frame codec of the tests' own (written apart from
// the library's, so a symmetric mistake cannot hide) to read what the
// library sends and to write what a reader would send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linktest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Frame {
    uint8_t ctrl = 0;
    Bytes payload;
    bool operator==(const Frame& o) const { return ctrl == o.ctrl && payload == o.payload; }
};

// The bytes of one frame as they go on the wire.
Bytes encodeFrame(uint8_t ctrl, const Bytes& payload = {});

// Frames recovered from a byte stream, fed in arbitrary pieces.
class FrameDecoder {
public:
    // Returns the frames completed by these bytes.
    std::vector<Frame> feed(const uint8_t* data, size_t n);

private:
    Bytes body_;
    bool inFrame_ = false;
    bool dle_ = false;
};

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return master_; }
    // The slave relative to /dev/, e.g. "pts/3", as the library's port name.
    std::string slaveName() const;
    std::string slavePath() const { return slavePath_; }
    void closeMaster();

    void write(const Bytes& raw);
    void sendFrame(uint8_t ctrl, const Bytes& payload = {}) { write(encodeFrame(ctrl, payload)); }

    // The next frame the library sent, waiting at most `timeout`.
    std::optional<Frame> nextFrame(milliseconds timeout = milliseconds(1000));
    // Every raw byte read from the master so far.
    const Bytes& rawReceived() const { return raw_; }

private:
    int master_ = -1;
    std::string slavePath_;
    FrameDecoder decoder_;
    std::vector<Frame> pending_;
    Bytes raw_;
};

// Waits, in short steps, until pred() holds or the timeout passes.
template <class Pred>
bool eventually(Pred pred, milliseconds timeout = milliseconds(1000));

// Entries of /proc/self/task and /proc/self/fd.
int threadCount();
int fdCount();

}  // namespace linktest

#include <thread>

template <class Pred>
bool linktest::eventually(Pred pred, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

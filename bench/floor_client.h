// The floor of the round-trip benchmarks: the least any host code could do
// to get one request record answered by the reader over the serial line.
//
// It has its own minimal framing (STX, stuffed LEN CTRL DATA CHS, ETX), runs
// the reset handshake once, and then for each exchange writes the request's
// data frame (a packet chain for a record over 252 bytes, one part per
// acknowledgement), reads the acknowledgement and the response frames, and
// acknowledges each of those, all on the calling thread with blocking
// reads. No threads, no queues, no copies it can avoid, no retransmission:
// the line under it is a pty without faults, and a lost frame just ends the
// exchange with an error.
//
// Threads: one FloorClient belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tollrdr::bench {

class FloorClient {
public:
    // Opens the serial device raw, as the library does. Throws
    // std::runtime_error when it cannot.
    explicit FloorClient(const std::string& devicePath);
    ~FloorClient();
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;

    // The reset handshake: reset requests every 200 ms until the reader
    // answers. False when it did not within the time-out.
    bool connect(std::chrono::milliseconds timeout);

    // Sends one request record and waits for its response record (the one
    // that starts with the same request code, reassembled when chained).
    // False on time-out.
    bool exchange(const uint8_t* request, size_t len, std::vector<uint8_t>& response,
                  std::chrono::milliseconds timeout);

private:
    using Clock = std::chrono::steady_clock;

    void sendFrame(uint8_t control, const uint8_t* data, size_t len);
    // Reads until one whole frame has been decoded; false at the deadline.
    bool readFrame(Clock::time_point deadline);
    bool feed(uint8_t byte);
    // Acknowledges a data frame just received; true when it is new.
    bool acceptData();
    bool sendPacket(const uint8_t* packet, size_t len, Clock::time_point deadline,
                    std::vector<uint8_t>* assembly, uint8_t code, bool* complete);
    bool takeResponsePart(uint8_t code, std::vector<uint8_t>& assembly, bool* complete);

    int fd_ = -1;
    uint8_t txSeq_ = 0;
    uint8_t rxSeq_ = 1;

    // Decoder state.
    enum class Rx { Hunt, Len, Body, Chs, Etx };
    Rx rx_ = Rx::Hunt;
    bool dle_ = false;
    size_t expect_ = 0;
    size_t got_ = 0;
    uint8_t sum_ = 0;
    uint8_t frame_[256] = {};
    size_t frameLen_ = 0;

    uint8_t in_[4096] = {};
    size_t inPos_ = 0;
    size_t inLen_ = 0;
};

}  // namespace tollrdr::bench

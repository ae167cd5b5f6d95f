// The reader's side of the serial link: reset handshake, sequence numbers,
// acknowledgements, enquiries and retransmission.
//
// It owns the link state and the queue of packets waiting to be sent, and
// talks to the outside only through LinkEvents: frames to put on the line,
// packets received, the link going up or down. Time comes in as arguments,
// so the same object runs under the simulator's thread and under a test's
// fake clock.
//
// Threads: one ReaderLink belongs to one thread (the simulator's).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tollrdr::sim {

inline constexpr uint8_t kCtrlData = 0x00;  // | sequence bit
inline constexpr uint8_t kCtrlAck = 0x40;   // | sequence bit
inline constexpr uint8_t kCtrlEnquiry = 0x80;
inline constexpr uint8_t kCtrlReset = 0xC0;  // reset request
inline constexpr uint8_t kCtrlResetAnswer = 0xC1;
inline constexpr uint8_t kCtrlClassMask = 0xC0;

class LinkEvents {
public:
    virtual ~LinkEvents() = default;
    virtual void sendFrame(uint8_t control, const uint8_t* payload, size_t len) = 0;
    virtual void packetReceived(const uint8_t* packet, size_t len) = 0;
    virtual void linkChanged(bool up) = 0;
};

class ReaderLink {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kLinkTimeout{200};
    static constexpr int kEnquiryLimit = 20;

    enum class State {
        Down,  // waiting for a reset request (or a reset answer to ours)
        Sync,  // answered a reset request, waiting for the host's ACK 0x41
        Connected,
    };

    explicit ReaderLink(LinkEvents& events);

    // One frame decoded from the line: control byte first, then the payload.
    void onFrame(const uint8_t* frame, size_t len, Clock::time_point now);
    // Runs the link timer when its deadline has passed.
    void onTimer(Clock::time_point now);
    std::optional<Clock::time_point> nextDeadline() const { return deadline_; }

    // Queues one packet (at most 254 bytes) for the host. Packets queued
    // while the link is not connected are dropped: the host forgets
    // everything in flight when its link restarts.
    void queuePacket(const uint8_t* packet, size_t len, Clock::time_point now);
    // Sends a reset request and drops the link; the host's answer (a reset
    // answer, or a reset request of its own) brings it up again.
    void requestReset(Clock::time_point now);
    // When set, the reader itself sends a reset request every 200 ms while
    // the link is down (off by default: the host starts the handshake).
    void setActiveHandshake(bool on, Clock::time_point now);

    State state() const { return state_; }
    bool up() const { return state_ == State::Connected; }
    size_t queuedPackets() const { return queue_.size() + (outstanding_ ? 1 : 0); }

private:
    void onReset();
    void onResetAnswer();
    void completeLostHandshake();
    void onData(uint8_t control, const uint8_t* payload, size_t len);
    void onAck(uint8_t control, Clock::time_point now);
    void connect();
    void disconnect();
    void sendNext(Clock::time_point now);
    void transmitOutstanding(Clock::time_point now);
    void armActiveHandshake(Clock::time_point now);
    void send(uint8_t control) { events_.sendFrame(control, nullptr, 0); }

    LinkEvents& events_;
    State state_ = State::Down;
    uint8_t rxSeq_ = 1;  // sequence of the last data frame accepted
    uint8_t txSeq_ = 0;  // sequence of the outstanding (or next) frame
    bool outstanding_ = false;
    std::vector<uint8_t> current_;  // the outstanding frame's payload
    bool enquirySent_ = false;
    int enquiries_ = 0;
    bool activeHandshake_ = false;
    std::optional<Clock::time_point> deadline_;
    std::deque<std::vector<uint8_t>> queue_;
};

}  // namespace tollrdr::sim

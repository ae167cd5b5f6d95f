// A scripted reader for the link-client tests: plays the reader's side of
// the link on the pty master on a thread of its own (handshake, ACKs, ENQ
// answers, sequence numbers, its own packets one at a time, an enquiry and
// a resend when the host has not acknowledged one within 200 ms, as when the
// host's queue was full) and answers each data packet with the packets a
// test's responder returns. It records every data packet it accepted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "wire.h"

namespace linktest {

class FakeReader {
public:
    // Packets to send back for one received data packet.
    using Responder = std::function<std::vector<Bytes>(const Bytes& packet)>;

    explicit FakeReader(PtyPair& pty);
    ~FakeReader();

    void setResponder(Responder r);
    void setSilent(bool silent) { silent_ = silent; }
    // Sends a reset request (as a reader restarting would).
    void sendResetRequest();
    // Stops the thread (the pty stays open).
    void stop();

    // Queues one packet of the reader's own (sent when none is outstanding).
    void sendPacket(const Bytes& packet);
    int resetRequests() const { return resetRequests_; }

    std::vector<Bytes> packets() const;
    bool waitPackets(size_t n, milliseconds timeout);
    bool linkUp() const { return linkUp_; }

private:
    void loop();
    void handle(const Frame& f);
    void sendNext();
    void sendOutstanding();
    void enquireWhenUnacknowledged();

    PtyPair& pty_;
    std::atomic<bool> run_{true};
    std::atomic<bool> silent_{false};
    std::atomic<bool> linkUp_{false};
    std::atomic<bool> resetPending_{false};
    std::atomic<int> resetRequests_{0};
    mutable std::mutex m_;
    std::condition_variable cv_;
    Responder responder_;
    std::vector<Bytes> packets_;
    std::deque<Bytes> outgoing_;
    bool outstanding_ = false;
    Bytes outstandingPacket_;
    Clock::time_point sentAt_;
    bool enquired_ = false;
    uint8_t txSeq_ = 0;
    uint8_t rxSeq_ = 1;
    FrameDecoder decoder_;
    std::thread thread_;
};

}  // namespace linktest

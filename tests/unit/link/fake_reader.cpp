/*
 * Runs the reader's end of the link on its own thread: each round sends a requested reset,
 * enquires after a packet left unacknowledged, then decodes what arrived at the pty master and
 * answers it. The reader's own packets wait in a queue and leave one at a time, the
 * acknowledgement of one releasing the next. The mutex covers that queue, the sequence bits and
 * the recorded packets, because the test's thread reaches them too.
 */
#include "fake_reader.h"

#include <poll.h>
#include <unistd.h>

namespace linktest {

// The thread is the last member declared, so everything the loop touches is constructed before it
// starts.
FakeReader::FakeReader(PtyPair& pty) : pty_(pty), thread_([this] { loop(); }) {}

FakeReader::~FakeReader() { stop(); }

void FakeReader::stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
}

void FakeReader::setResponder(Responder r) {
    std::lock_guard<std::mutex> hold(m_);
    responder_ = std::move(r);
}

void FakeReader::sendResetRequest() { resetPending_ = true; }

void FakeReader::sendPacket(const Bytes& packet) {
    std::lock_guard<std::mutex> hold(m_);
    outgoing_.push_back(packet);
    sendNext();
}

std::vector<Bytes> FakeReader::packets() const {
    std::lock_guard<std::mutex> hold(m_);
    return packets_;
}

bool FakeReader::waitPackets(size_t n, milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, timeout, [&] { return packets_.size() >= n; });
}

void FakeReader::loop() {
    while (run_) {
        if (resetPending_.exchange(false)) {
            linkUp_ = false;
            pty_.sendFrame(0xC0);
        }
        enquireWhenUnacknowledged();
        pollfd p{pty_.master(), POLLIN, 0};
        // The 10 ms limit lets the loop notice a stop, a reset request or a due enquiry while the
        // host sends nothing.
        if (poll(&p, 1, 10) <= 0) continue;
        uint8_t buf[1024];
        ssize_t n = read(pty_.master(), buf, sizeof buf);
        if (n <= 0) {
            std::this_thread::sleep_for(milliseconds(1));  // slave not open yet
            continue;
        }
        for (const Frame& f : decoder_.feed(buf, static_cast<size_t>(n))) handle(f);
    }
}

void FakeReader::handle(const Frame& f) {
    // Silence covers answers to incoming frames; a reset the test asks for is still sent by the
    // loop.
    if (silent_) return;
    std::unique_lock<std::mutex> hold(m_);
    switch (f.ctrl & 0xC0) {
        case 0xC0:
            if (f.ctrl == 0xC0) {
                ++resetRequests_;
                pty_.sendFrame(0xC1);
                linkUp_ = true;
                txSeq_ = 0;
                // Starting at 1 makes the host's first packet, numbered 0, count as new.
                rxSeq_ = 1;
                outstanding_ = false;
                outgoing_.clear();
            } else {
                pty_.sendFrame(0x41);  // answer to our own reset request
                linkUp_ = true;
            }
            return;
        case 0x80:
            pty_.sendFrame(static_cast<uint8_t>(0x40 | rxSeq_));
            return;
        case 0x40:
            if (outstanding_ && (f.ctrl & 1) == txSeq_) {
                outstanding_ = false;
                txSeq_ ^= 1;
                sendNext();
            } else if (outstanding_ && enquired_) {
                sendOutstanding();  // the answer to our enquiry: the packet was lost
            }
            return;
        default:
            break;
    }
    uint8_t s = f.ctrl & 1;
    if (s == rxSeq_) return;  // a repeat: dropped, not acknowledged
    rxSeq_ = s;
    pty_.sendFrame(static_cast<uint8_t>(0x40 | s));
    packets_.push_back(f.payload);
    cv_.notify_all();
    // The responder runs with the mutex held, so it must not call a method that locks it.
    if (responder_) {
        for (Bytes& r : responder_(f.payload)) outgoing_.push_back(std::move(r));
        sendNext();
    }
}

void FakeReader::sendNext() {
    if (outstanding_ || outgoing_.empty()) return;
    outstandingPacket_ = outgoing_.front();
    outgoing_.pop_front();
    outstanding_ = true;
    sendOutstanding();
}

void FakeReader::sendOutstanding() {
    pty_.sendFrame(txSeq_, outstandingPacket_);
    sentAt_ = Clock::now();
    enquired_ = false;
}

// The host drops a packet without acknowledging it when its receive queue
// is full; a reader then asks after 200 ms and sends the packet again.
void FakeReader::enquireWhenUnacknowledged() {
    std::lock_guard<std::mutex> hold(m_);
    if (silent_ || !outstanding_ || Clock::now() - sentAt_ < milliseconds(200)) return;
    pty_.sendFrame(0x80);
    // Restarting the clock keeps repeated enquiries 200 ms apart.
    sentAt_ = Clock::now();
    enquired_ = true;
}

}  // namespace linktest

// The reader-side link state machine (see reader_link.h).
#include "tollrdr_sim/reader_link.h"

#include "tollrdr_sim/frame_codec.h"

namespace tollrdr::sim {

ReaderLink::ReaderLink(LinkEvents& events) : events_(events) {}

void ReaderLink::onFrame(const uint8_t* frame, size_t len, Clock::time_point now) {
    if (len == 0) return;
    const uint8_t control = frame[0];
    switch (control & kCtrlClassMask) {
        case kCtrlReset:
            if (control & 1) {
                onResetAnswer();
            } else {
                onReset();
            }
            return;
        case kCtrlData:
            completeLostHandshake();
            if (state_ == State::Connected) onData(control, frame + 1, len - 1);
            return;
        case kCtrlAck:
            if (state_ == State::Sync && (control & 1)) {
                connect();
            } else if (state_ == State::Connected) {
                onAck(control, now);
            }
            return;
        case kCtrlEnquiry:
            completeLostHandshake();
            if (state_ == State::Connected) send(kCtrlAck | rxSeq_);
            return;
    }
}

// The host sends data and enquiries only once it is connected, and in Sync
// it can only have got there by acknowledging our reset answer: that ACK was
// lost. Taking the link up here spares the host twenty enquiries and a new
// handshake.
void ReaderLink::completeLostHandshake() {
    if (state_ == State::Sync) connect();
}

// A reset request in any state (a restart while connected included) is
// answered at once; the link is up when the host acknowledges the answer.
// Sync waits for that ACK without a deadline: a slow host that acknowledges
// late still gets a working link, and a new reset request starts over.
void ReaderLink::onReset() {
    if (state_ == State::Connected) disconnect();
    send(kCtrlResetAnswer);
    state_ = State::Sync;
    deadline_.reset();
}

// A reset answer means the host took up a reset request of ours (or both
// sides asked at once): acknowledging it completes the handshake.
void ReaderLink::onResetAnswer() {
    if (state_ == State::Connected) return;
    send(kCtrlAck | 1);
    connect();
}

void ReaderLink::onData(uint8_t control, const uint8_t* payload, size_t len) {
    const uint8_t seq = control & 1;
    if (seq == rxSeq_) return;  // a repeat of the frame accepted last
    rxSeq_ = seq;
    send(kCtrlAck | seq);
    if (len > 0) events_.packetReceived(payload, len);
}

void ReaderLink::onAck(uint8_t control, Clock::time_point now) {
    if (!outstanding_) return;  // a late duplicate; the sequence stays
    const uint8_t seq = control & 1;
    if (seq == txSeq_) {
        outstanding_ = false;
        txSeq_ ^= 1;
        deadline_.reset();
        sendNext(now);
    } else if (enquirySent_) {
        transmitOutstanding(now);  // the host says our frame did not arrive
    }
}

void ReaderLink::onTimer(Clock::time_point now) {
    if (!deadline_ || now < *deadline_) return;
    deadline_.reset();
    if (state_ == State::Down) {
        if (activeHandshake_) {
            send(kCtrlReset);
            armActiveHandshake(now);
        }
        return;
    }
    if (state_ != State::Connected || !outstanding_) return;
    if (enquiries_ >= kEnquiryLimit) {
        disconnect();  // the host is gone; wait for it to start again
        armActiveHandshake(now);
        return;
    }
    send(kCtrlEnquiry);
    enquirySent_ = true;
    ++enquiries_;
    deadline_ = now + kLinkTimeout;
}

void ReaderLink::queuePacket(const uint8_t* packet, size_t len, Clock::time_point now) {
    if (state_ != State::Connected || len == 0) return;
    if (len > kMaxFramePayload) len = kMaxFramePayload;
    queue_.emplace_back(packet, packet + len);
    if (!outstanding_) sendNext(now);
}

void ReaderLink::requestReset(Clock::time_point now) {
    if (state_ == State::Connected) disconnect();
    state_ = State::Down;
    send(kCtrlReset);
    deadline_.reset();
    armActiveHandshake(now);
}

void ReaderLink::setActiveHandshake(bool on, Clock::time_point now) {
    activeHandshake_ = on;
    if (state_ != State::Down) return;
    deadline_.reset();
    if (on) {
        send(kCtrlReset);
        armActiveHandshake(now);
    }
}

void ReaderLink::armActiveHandshake(Clock::time_point now) {
    if (activeHandshake_) deadline_ = now + kLinkTimeout;
}

void ReaderLink::connect() {
    state_ = State::Connected;
    rxSeq_ = 1;
    txSeq_ = 0;
    outstanding_ = false;
    enquirySent_ = false;
    enquiries_ = 0;
    queue_.clear();
    deadline_.reset();
    events_.linkChanged(true);
}

void ReaderLink::disconnect() {
    state_ = State::Down;
    outstanding_ = false;
    queue_.clear();
    deadline_.reset();
    events_.linkChanged(false);
}

void ReaderLink::sendNext(Clock::time_point now) {
    if (queue_.empty()) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    outstanding_ = true;
    transmitOutstanding(now);
}

void ReaderLink::transmitOutstanding(Clock::time_point now) {
    events_.sendFrame(kCtrlData | txSeq_, current_.data(), current_.size());
    enquirySent_ = false;
    enquiries_ = 0;
    deadline_ = now + kLinkTimeout;
}

}  // namespace tollrdr::sim

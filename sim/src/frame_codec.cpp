// The simulator's frame encoder and decoder (see frame_codec.h).
#include "tollrdr_sim/frame_codec.h"

namespace tollrdr::sim {
namespace {

bool needsStuffing(uint8_t byte) { return byte == kStx || byte == kEtx || byte == kDle; }

uint8_t* putStuffed(uint8_t* out, uint8_t byte) {
    if (needsStuffing(byte)) *out++ = kDle;
    *out++ = byte;
    return out;
}

}  // namespace

size_t encodeFrame(uint8_t control, const uint8_t* payload, size_t len, uint8_t* out,
                   bool corruptChecksum) {
    if (len > kMaxFramePayload) len = kMaxFramePayload;
    uint8_t* p = out;
    *p++ = kStx;
    p = putStuffed(p, static_cast<uint8_t>(len + 1));
    p = putStuffed(p, control);
    uint8_t sum = control;
    for (size_t i = 0; i < len; ++i) {
        sum = static_cast<uint8_t>(sum + payload[i]);
        p = putStuffed(p, payload[i]);
    }
    if (corruptChecksum) sum = static_cast<uint8_t>(sum + 1);
    p = putStuffed(p, sum);
    *p++ = kEtx;
    return static_cast<size_t>(p - out);
}

std::vector<uint8_t> encodeFrame(uint8_t control, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out(kMaxEncodedFrame);
    out.resize(encodeFrame(control, payload.data(), payload.size(), out.data()));
    return out;
}

void FrameDecoder::reset() {
    state_ = State::Hunt;
    escaped_ = false;
}

bool FrameDecoder::unstuff(uint8_t byte) {
    if (escaped_) {
        escaped_ = false;
        if (needsStuffing(byte)) return true;
        reset();  // DLE followed by an ordinary byte: not a frame of ours
        return false;
    }
    if (byte == kStx || byte == kEtx) {
        reset();  // a bare STX or ETX inside a frame ends it unfinished
        return false;
    }
    if (byte == kDle) {
        escaped_ = true;
        return false;
    }
    return true;
}

bool FrameDecoder::feed(uint8_t byte) {
    switch (state_) {
        case State::Hunt:
            // Between frames a DLE hides the byte after it, so that a
            // stuffed STX in line noise does not look like a frame start.
            if (escaped_) {
                escaped_ = false;
            } else if (byte == kDle) {
                escaped_ = true;
            } else if (byte == kStx) {
                state_ = State::Length;
            }
            return false;
        case State::Length:
            if (!unstuff(byte)) return false;
            if (byte == 0) {
                reset();
                return false;
            }
            expected_ = byte;
            length_ = 0;
            sum_ = 0;
            state_ = State::Body;
            return false;
        case State::Body:
            if (!unstuff(byte)) return false;
            sum_ = static_cast<uint8_t>(sum_ + byte);
            frame_[length_++] = byte;
            if (--expected_ == 0) state_ = State::Checksum;
            return false;
        case State::Checksum:
            if (!unstuff(byte)) return false;
            if (byte != sum_) {
                reset();
                return false;
            }
            state_ = State::End;
            return false;
        case State::End:
            reset();
            if (byte == kEtx) return true;
            if (byte == kDle) escaped_ = true;  // the byte after it is skipped
            return false;
    }
    return false;
}

}  // namespace tollrdr::sim

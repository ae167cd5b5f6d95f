// The simulator's own frame codec: turns one link frame (control byte and
// payload) into the bytes of the serial line and recovers frames from the
// byte stream.
//
// A frame on the line is STX, LEN, CTRL, DATA..., CHS, ETX. LEN counts CTRL
// and DATA; CHS is the sum of CTRL and DATA modulo 256 (LEN is not summed).
// LEN, CTRL, DATA and CHS bytes equal to STX, ETX or DLE are preceded by a
// DLE. The decoder drops every malformed frame without a word: the link's
// timers make good whatever is lost.
//
// Threads: an encoder call is a pure function; one FrameDecoder belongs to
// the one thread that feeds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tollrdr::sim {

inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kDle = 0x10;

// Payload bytes one frame can carry (LEN is one byte and counts CTRL too).
inline constexpr size_t kMaxFramePayload = 254;
// STX, ETX and every other byte doubled by stuffing.
inline constexpr size_t kMaxEncodedFrame = 2 + 2 * (1 + 1 + kMaxFramePayload + 1);

// Encodes one frame into `out`, which must hold kMaxEncodedFrame bytes, and
// returns the number of bytes written. `len` must not exceed
// kMaxFramePayload. With `corruptChecksum` the checksum sent is off by one,
// so that the receiver drops the frame.
size_t encodeFrame(uint8_t control, const uint8_t* payload, size_t len, uint8_t* out,
                   bool corruptChecksum = false);

// Convenience form for tests and tools.
std::vector<uint8_t> encodeFrame(uint8_t control, const std::vector<uint8_t>& payload = {});

// Recovers frames from the line, one byte at a time.
class FrameDecoder {
public:
    // Feeds one received byte; true when it completed a well-formed frame,
    // which frame() / frameLength() then give (control byte first) until the
    // next call.
    bool feed(uint8_t byte);

    const uint8_t* frame() const { return frame_.data(); }
    size_t frameLength() const { return length_; }

    // Forgets any frame in progress.
    void reset();

private:
    enum class State { Hunt, Length, Body, Checksum, End };

    // Handles a DLE-prefix in the stuffed fields. Returns true when `byte`
    // is a value to use; false when it was consumed (a DLE, or a framing
    // error that reset the decoder).
    bool unstuff(uint8_t byte);

    State state_ = State::Hunt;
    bool escaped_ = false;
    size_t expected_ = 0;  // CTRL and DATA bytes still to come
    size_t length_ = 0;    // CTRL and DATA bytes stored
    uint8_t sum_ = 0;
    std::array<uint8_t, kMaxFramePayload + 1> frame_{};
};

}  // namespace tollrdr::sim

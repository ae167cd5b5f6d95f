// The floor client (see floor_client.h). Everything runs on the caller's
// thread: poll and read on the device, decode, answer, write.
#include "floor_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tollrdr::bench {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kDle = 0x10;
// The top two bits of a control byte give the frame class, and bit 0 carries the sequence number
// of data and acknowledgement frames. Both reset codes fall in class 0xC0.
constexpr uint8_t kClassMask = 0xC0;
constexpr uint8_t kData = 0x00;
constexpr uint8_t kAck = 0x40;
constexpr uint8_t kEnquiry = 0x80;
constexpr uint8_t kResetRequest = 0xC0;
constexpr uint8_t kResetAnswer = 0xC1;
constexpr uint8_t kChainMarker = 0xBC;
constexpr size_t kMaxPacket = 252;
// Each chain part spends one byte on its marker or code, which leaves 251 for the record.
constexpr size_t kChainBody = kMaxPacket - 1;
constexpr auto kHandshakePeriod = std::chrono::milliseconds(200);

bool needsStuffing(uint8_t b) { return b == kStx || b == kEtx || b == kDle; }

// Puts a DLE before a byte that would otherwise read as framing. It may write two bytes, so the
// caller's buffer has to allow for doubling.
void put(uint8_t*& out, uint8_t b) {
    if (needsStuffing(b)) *out++ = kDle;
    *out++ = b;
}

}  // namespace

FloorClient::FloorClient(const std::string& devicePath) {
    // Non-blocking mode leaves all waiting to poll, where a deadline can be applied. O_NOCTTY
    // keeps the device from becoming the controlling terminal.
    fd_ = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + devicePath + ": " + strerror(errno));
    termios tio{};
    if (tcgetattr(fd_, &tio) == 0) {
        // Without raw mode the terminal layer would act on frame bytes; 0x03, the ETX, is also the
        // usual interrupt character. A device that is no terminal fails tcgetattr and is used as
        // it is.
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd_, TCSANOW, &tio);
    }
}

FloorClient::~FloorClient() {
    if (fd_ >= 0) close(fd_);
}

// Builds and writes one frame. Data of the single byte 0x10 under control 0x00 goes out as 02, 10
// 02 (LEN 2, stuffed), 00, 10 10, 10 10 (the sum, 0x10), 03. len must not exceed kMaxPacket, as
// the stack buffer is sized for that.
void FloorClient::sendFrame(uint8_t control, const uint8_t* data, size_t len) {
    // STX and ETX go out bare; LEN, control, up to 252 data bytes and the sum may each double,
    // which makes 2 + 2 * 255 = 512.
    uint8_t buf[2 + 2 * (kMaxPacket + 3)];
    uint8_t* out = buf;
    *out++ = kStx;
    put(out, static_cast<uint8_t>(len + 1));
    put(out, control);
    // The sum covers control and data before stuffing, modulo 256, and leaves LEN out; feed() adds
    // up the same bytes.
    uint8_t sum = control;
    for (size_t i = 0; i < len; ++i) {
        sum = static_cast<uint8_t>(sum + data[i]);
        put(out, data[i]);
    }
    put(out, sum);
    *out++ = kEtx;
    size_t total = static_cast<size_t>(out - buf);
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(fd_, buf + done, total - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // A hard write error is not reported; the caller notices it when the awaited frame
            // fails to arrive by its deadline.
            return;
        } else {
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
}

// The frame receiver: the same rules as on the reader's side, written down
// as briefly as they go.
bool FloorClient::feed(uint8_t b) {
    if (rx_ == Rx::Hunt) {
        // The byte after a DLE is skipped even while hunting, so a stuffed STX inside a broken
        // frame is not taken for a start.
        if (dle_) {
            dle_ = false;
        } else if (b == kDle) {
            dle_ = true;
        } else if (b == kStx) {
            rx_ = Rx::Len;
        }
        return false;
    }
    // Handled before the unstuffing below, because the closing ETX arrives bare and would be
    // rejected there. If a DLE stands in its place, it is remembered for the hunt.
    if (rx_ == Rx::Etx) {
        rx_ = Rx::Hunt;
        dle_ = b == kDle;
        if (b != kEtx) return false;
        frameLen_ = got_;
        return true;
    }
    if (dle_) {
        dle_ = false;
        // Only the three framing bytes are ever stuffed, so a DLE before anything else means a
        // damaged frame.
        if (!needsStuffing(b)) {
            rx_ = Rx::Hunt;
            return false;
        }
    } else if (b == kDle) {
        dle_ = true;
        return false;
    } else if (b == kStx || b == kEtx) {
        rx_ = Rx::Hunt;
        return false;
    }
    switch (rx_) {
        case Rx::Len:
            // LEN counts the control byte, so zero is invalid. Refusing it guarantees that
            // frame_[0] exists in each completed frame, and the largest LEN, 255, fits the
            // 256-byte buffer.
            if (b == 0) {
                rx_ = Rx::Hunt;
            } else {
                expect_ = b;
                got_ = 0;
                sum_ = 0;
                rx_ = Rx::Body;
            }
            break;
        case Rx::Body:
            frame_[got_++] = b;
            sum_ = static_cast<uint8_t>(sum_ + b);
            if (--expect_ == 0) rx_ = Rx::Chs;
            break;
        case Rx::Chs:
            rx_ = b == sum_ ? Rx::Etx : Rx::Hunt;
            break;
        default:
            break;
    }
    return false;
}

// Bytes left over after a frame stay in in_, so frames that arrive in one read come out on
// successive calls. Those buffered bytes are decoded before the deadline is looked at.
bool FloorClient::readFrame(Clock::time_point deadline) {
    for (;;) {
        while (inPos_ < inLen_) {
            if (feed(in_[inPos_++])) return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // The cast drops fractions of a millisecond; adding one keeps poll from spinning with a
        // zero time-out just before the deadline.
        if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        ssize_t n = read(fd_, in_, sizeof in_);
        if (n > 0) {
            inPos_ = 0;
            inLen_ = static_cast<size_t>(n);
        }
    }
}

// Either side may lead. A reset answer to our request is acknowledged and finishes the handshake;
// a reset request from the reader is answered, and its acknowledgement 0x41 then finishes it.
bool FloorClient::connect(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    bool synced = false;  // answered the reader's own reset request
    while (Clock::now() < deadline) {
        if (!synced) sendFrame(kResetRequest, nullptr, 0);
        auto until = std::min(deadline, Clock::now() + kHandshakePeriod);
        while (readFrame(until)) {
            uint8_t c = frame_[0];
            // An acknowledgement counts only after our own reset answer in the same 200 ms period.
            if (c == kResetAnswer || (synced && c == (kAck | 1))) {
                if (c == kResetAnswer) sendFrame(kAck | 1, nullptr, 0);
                txSeq_ = 0;
                // rxSeq_ is the number last accepted, so starting at 1 makes the reader's first
                // data frame, number 0, count as new.
                rxSeq_ = 1;
                return true;
            }
            if (c == kResetRequest) {
                sendFrame(kResetAnswer, nullptr, 0);
                synced = true;
            }
        }
        synced = false;
    }
    return false;
}

bool FloorClient::acceptData() {
    uint8_t s = frame_[0] & 1;
    // Acknowledged before the repeat check, since a repeated frame needs an answer too or the
    // reader would go on sending it.
    sendFrame(kAck | s, nullptr, 0);
    if (s == rxSeq_) return false;  // a repeat: our acknowledgement was lost
    rxSeq_ = s;
    return true;
}

bool FloorClient::takeResponsePart(uint8_t code, std::vector<uint8_t>& assembly, bool* complete) {
    const uint8_t* p = frame_ + 1;
    size_t n = frameLen_ - 1;
    // Records with another code are ignored here, although acceptData() has already acknowledged
    // them.
    if (n == 0 || (p[0] != code && p[0] != kChainMarker)) return true;
    // The first part is kept whole; the others add their bodies after it.
    if (assembly.empty()) {
        assembly.assign(p, p + n);
    } else {
        assembly.insert(assembly.end(), p + 1, p + n);
    }
    if (p[0] == code) {
        // In a chained response, position 0 still holds the first part's marker. Parts BC a b and
        // code c are joined as BC a b c, and this turns them into code a b c.
        assembly[0] = code;  // the last part names the record
        *complete = true;
    }
    return true;
}

// Sends one packet and waits for its acknowledgement, taking care of
// whatever else the reader sends meanwhile.
bool FloorClient::sendPacket(const uint8_t* packet, size_t len, Clock::time_point deadline,
                             std::vector<uint8_t>* assembly, uint8_t code, bool* complete) {
    sendFrame(kData | txSeq_, packet, len);
    while (readFrame(deadline)) {
        uint8_t c = frame_[0];
        switch (c & kClassMask) {
            case kAck:
                // Only an acknowledgement with our number moves the sequence on; one for an
                // earlier packet is passed over.
                if ((c & 1) == txSeq_) {
                    txSeq_ ^= 1;
                    return true;
                }
                break;
            case kData:
                // The response may overtake the acknowledgement, so its parts are collected here
                // and exchange() may find it complete already.
                if (acceptData()) takeResponsePart(code, *assembly, complete);
                break;
            case kEnquiry:
                // An enquiry is answered by repeating the last acknowledgement, with the number of
                // the last accepted frame.
                sendFrame(kAck | rxSeq_, nullptr, 0);
                break;
            default:
                return false;  // the reader reset the link
        }
    }
    return false;
}

bool FloorClient::exchange(const uint8_t* request, size_t len, std::vector<uint8_t>& response,
                           std::chrono::milliseconds timeout) {
    if (len == 0) return false;
    auto deadline = Clock::now() + timeout;
    const uint8_t code = request[0];
    response.clear();
    bool complete = false;
    if (len <= kMaxPacket) {
        if (!sendPacket(request, len, deadline, &response, code, &complete)) return false;
    } else {
        uint8_t part[kMaxPacket];
        // The code byte is left out of the marked parts and sent with the last one. A 600-byte
        // record goes as 252, 252 and 98 bytes: left falls from 600 to 349 to 98, and the final 97
        // body bytes start at position 503.
        size_t pos = 1;
        size_t left = len;
        while (left > kMaxPacket) {
            part[0] = kChainMarker;
            memcpy(part + 1, request + pos, kChainBody);
            if (!sendPacket(part, kMaxPacket, deadline, &response, code, &complete)) return false;
            pos += kChainBody;
            left -= kChainBody;
        }
        part[0] = code;
        memcpy(part + 1, request + pos, left - 1);
        if (!sendPacket(part, left, deadline, &response, code, &complete)) return false;
    }
    while (!complete) {
        if (!readFrame(deadline)) return false;
        uint8_t c = frame_[0];
        switch (c & kClassMask) {
            case kData:
                if (acceptData()) takeResponsePart(code, response, &complete);
                break;
            case kEnquiry:
                sendFrame(kAck | rxSeq_, nullptr, 0);
                break;
            case kAck:
                // The request is fully acknowledged by now, so a further acknowledgement carries
                // no news.
                break;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace tollrdr::bench

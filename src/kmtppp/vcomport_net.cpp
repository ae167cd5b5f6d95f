// The network port: a reader on a serial device server, reached over TCP,
// as one kind of VComDevice (vcomport_io.h). Both platforms; the sockets
// are the platform's (netsock.h).
//
// "socket://host:port" carries the bytes as they are; the line's settings
// are the server's own, so a speed change does nothing (and the trace says
// so). "rfc2217://host:port" speaks telnet with COM port control
// (telnet_codec.h): the open negotiates BINARY both ways and the COM port
// option, then sends the line settings (speed, 8N1, no flow control) and a
// purge, and waits for the server's answer to the speed; every later speed
// change is sent as it happens.
//
// The policy (vcomport.cpp) sees the network as a cable: a server that
// refuses or cannot be reached fails the open at once; one that closes the
// connection at once (it serves one client, and has one) makes the port
// occupied; a connection that drops later is a hang-up, and the name is
// connected again as a replugged adapter's is reopened. A write that cannot
// go out whole by its deadline leaves the telnet stream cut in the middle of
// a frame, so it ends the connection too.
//
// Threads: the opening thread, then the receive thread (waits, reads, the
// answers to the server's negotiation); writes come from the state
// machine's threads. sendLock_ keeps whole writes and answers from
// interleaving on the connection.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "net_url.h"
#include "netsock.h"
#include "telnet_codec.h"
#include "vcomport_io.h"

namespace {

// A connect, and the RFC 2217 negotiation after it, each end by these.
constexpr int kConnectMs = 2000;
constexpr int kNegotiateMs = 2000;
// How long a new connection is watched for a server that closes it at once
// (one that serves one client only and has one): a closed connection comes
// within a round trip.
constexpr int kSettleMs = 100;
// How long a close waits for the server to end the connection on its side.
constexpr int kCloseWaitMs = 500;
// Bytes read from the connection per wait.
constexpr int kReceiveChunk = 4096;
// A server's refusal text, as much of it as a trace line shows.
constexpr size_t kRefusalTextMax = 80;

std::string PrintableText(const std::vector<BYTE>& bytes) {
    std::string text;
    for (BYTE b : bytes) {
        if (text.size() >= kRefusalTextMax) break;
        if (b >= 0x20 && b < 0x7F) text += static_cast<char>(b);
    }
    return text;
}

class NetDevice final : public VComDevice {
public:
    NetDevice() = default;
    ~NetDevice() override { Close(); }

    std::string PathOf(const char* PortName) const override {
        return PortName != nullptr ? PortName : "";
    }
    bool Reopenable(const std::string& /*path*/) const override { return true; }

    bool OpenWakeup() override { return sock_.OpenWakeup(); }
    void CloseWakeup() override { sock_.CloseWakeup(); }
    void Wake() override { sock_.Wake(); }

    PortFault Open(const std::string& path, std::string& reason) override;
    bool Configure(const os::LineSettings& settings, std::string& reason) override;
    std::string OpenNote() const override;
    bool RequestLowLatency() override { return false; }
    bool SetSpeed(const os::LineSettings& settings) override;
    // Bytes on their way over the network cannot be told from later ones,
    // and the ones received are the receive thread's alone: nothing is
    // dropped here (the port drops what was read before a speed change).
    void DiscardInput() override {}
    const char* SpeedChangeNote() const override {
        return url_.rfc2217 ? nullptr : "is raw TCP: the line speed is the server's own, unchanged";
    }
    bool IsOpen() const override { return sock_.IsOpen(); }
    int ReadWaiting(BYTE* buf, int count) override;
    WriteResult Write(const BYTE* buf, int count, int64_t deadlineMs) override;
    bool Present() override { return sock_.IsOpen() && !gone_; }
    Wait WaitForInput() override;
    bool Pause(int ms) override { return sock_.Pause(ms); }
    void Close() override;

private:
    // Reads what has arrived into pending_ (decoded) and answers the
    // server's negotiation; false when the connection is gone.
    bool Pull(std::string& reason);
    // Pulls until `done` holds, the connection is gone or the deadline.
    template <typename Done>
    bool PullUntil(Done done, int64_t deadlineMs, std::string& reason);
    NetSocket::Send SendLocked(const std::vector<BYTE>& bytes, int64_t deadlineMs);

    NetSocket sock_;
    NetUrl url_;
    telnet::TelnetSession session_;
    // Received data bytes not yet read, from pendingFrom_ on.
    std::vector<BYTE> pending_;
    size_t pendingFrom_ = 0;
    std::atomic<bool> gone_{false};  // the peer closed or the connection failed
    std::vector<BYTE> out_;
    os::Mutex sendLock_;
};

PortFault NetDevice::Open(const std::string& path, std::string& reason) {
    size_t end = 0;
    if (!ParseNetUrl(path, url_, end, reason) || end != path.size()) {
        if (reason.empty()) reason = "text after the port number";
        return PortFault::Missing;
    }
    session_ = telnet::TelnetSession();
    pending_.clear();
    pendingFrom_ = 0;
    gone_ = false;
    switch (sock_.ConnectTo(url_.host, url_.port, os::monotonicMs() + kConnectMs, reason)) {
        case NetSocket::Connect::Connected:
            break;
        case NetSocket::Connect::Woken:
            reason = "the port was closed while connecting";
            return PortFault::Unreachable;
        case NetSocket::Connect::Refused:
            return PortFault::Unreachable;
    }
    std::string why;
    bool alive = true;
    if (url_.rfc2217) {
        std::vector<BYTE> start;
        session_.AppendStart(start);
        if (SendLocked(start, os::monotonicMs() + kNegotiateMs) != NetSocket::Send::Sent) {
            alive = false;
        } else {
            alive = PullUntil(
                [this] { return session_.comPort() != telnet::TelnetSession::ComPort::Unanswered; },
                os::monotonicMs() + kNegotiateMs, why);
        }
    }
    // A server that closes the connection at once (after its greeting, if
    // it speaks telnet) has a client already. What it said is data.
    if (alive) alive = PullUntil([] { return false; }, os::monotonicMs() + kSettleMs, why);
    if (!alive) {
        const std::string text = PrintableText(pending_);
        reason = "the server closed the connection at once" +
                 (text.empty() ? (why.empty() ? std::string() : ": " + why) : ": \"" + text + "\"");
        sock_.Close();
        return PortFault::Occupied;
    }
    if (url_.rfc2217 && session_.comPort() != telnet::TelnetSession::ComPort::Accepted) {
        reason = session_.comPort() == telnet::TelnetSession::ComPort::Refused
                     ? "the server refuses COM port control (RFC 2217)"
                     : "no answer to the RFC 2217 negotiation within " +
                           std::to_string(kNegotiateMs) + " ms";
        sock_.Close();
        return PortFault::Unusable;
    }
    return PortFault::None;
}

bool NetDevice::Configure(const os::LineSettings& settings, std::string& reason) {
    if (!url_.rfc2217) return true;
    const int bps = BitsPerSecond(settings);
    std::vector<BYTE> line;
    session_.AppendLineSettings(static_cast<uint32_t>(bps > 0 ? bps : 0), line);
    const int64_t deadline = os::monotonicMs() + kNegotiateMs;
    if (SendLocked(line, deadline) != NetSocket::Send::Sent) {
        reason = "the server did not take the line settings";
        return false;
    }
    // The answer to the speed says what the server set; a server that does
    // not answer it in time still carries the line.
    const int answers = session_.baudAnswers();
    if (!PullUntil([this, answers] { return session_.baudAnswers() > answers; }, deadline,
                   reason)) {
        reason = "the server closed the connection during the line settings" +
                 (reason.empty() ? std::string() : ": " + reason);
        return false;
    }
    return true;
}

std::string NetDevice::OpenNote() const {
    if (!url_.rfc2217) return "connected (raw TCP: the line settings are the server's)";
    if (session_.baudAnswers() == 0) {
        return "connected (RFC 2217): the server did not confirm the line speed";
    }
    return "connected (RFC 2217): the server set " + std::to_string(session_.acceptedBaud()) +
           " bit/s, 8N1, no flow control";
}

bool NetDevice::SetSpeed(const os::LineSettings& settings) {
    if (!url_.rfc2217) return true;
    const int bps = BitsPerSecond(settings);
    if (bps <= 0) return false;
    std::vector<BYTE> command;
    telnet::AppendSetBaudRate(static_cast<uint32_t>(bps), command);
    return SendLocked(command, os::monotonicMs() + kNegotiateMs) == NetSocket::Send::Sent;
}

bool NetDevice::Pull(std::string& reason) {
    BYTE raw[kReceiveChunk];
    const int n = sock_.Receive(raw, kReceiveChunk, reason);
    if (n == -1) return true;  // nothing after all
    if (n == 0 || n == -2) {
        if (n == 0) reason = "closed by the server";
        gone_ = true;
        return false;
    }
    if (pendingFrom_ == pending_.size()) {
        pending_.clear();
        pendingFrom_ = 0;
    }
    if (!url_.rfc2217) {
        pending_.insert(pending_.end(), raw, raw + n);
        return true;
    }
    const size_t at = pending_.size();
    pending_.resize(at + static_cast<size_t>(n));
    std::vector<BYTE> replies;
    const size_t data =
        session_.Receive(raw, static_cast<size_t>(n), pending_.data() + at, replies);
    pending_.resize(at + data);
    // An answer the server no longer takes means it is going away; what
    // it sent before it went is read on (a refusal's words, say) until the
    // connection's end shows.
    if (!replies.empty() &&
        SendLocked(replies, os::monotonicMs() + kNegotiateMs) == NetSocket::Send::Failed) {
        gone_ = true;
    }
    return true;
}

template <typename Done>
bool NetDevice::PullUntil(Done done, int64_t deadlineMs, std::string& reason) {
    while (!done()) {
        switch (sock_.WaitReadable(deadlineMs)) {
            case NetSocket::Ready::Input:
                if (!Pull(reason)) return false;
                break;
            case NetSocket::Ready::Woken:
            case NetSocket::Ready::TimedOut:
            case NetSocket::Ready::Failed:
                return true;  // the caller judges what it has
        }
        if (os::monotonicMs() >= deadlineMs) return true;
    }
    return true;
}

NetSocket::Send NetDevice::SendLocked(const std::vector<BYTE>& bytes, int64_t deadlineMs) {
    os::Lock hold(sendLock_);
    return sock_.SendAll(bytes.data(), bytes.size(), deadlineMs);
}

int NetDevice::ReadWaiting(BYTE* buf, int count) {
    const size_t left = pending_.size() - pendingFrom_;
    if (left == 0 || count <= 0) return 0;
    const size_t n = std::min(left, static_cast<size_t>(count));
    std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(pendingFrom_),
              pending_.begin() + static_cast<std::ptrdiff_t>(pendingFrom_ + n), buf);
    pendingFrom_ += n;
    return static_cast<int>(n);
}

VComDevice::WriteResult NetDevice::Write(const BYTE* buf, int count, int64_t deadlineMs) {
    os::Lock hold(sendLock_);
    if (gone_) return WriteResult::Failed;
    NetSocket::Send sent;
    if (url_.rfc2217) {
        out_.clear();
        telnet::AppendEscaped(buf, static_cast<size_t>(count), out_);
        sent = sock_.SendAll(out_.data(), out_.size(), deadlineMs);
    } else {
        sent = sock_.SendAll(buf, static_cast<size_t>(count), deadlineMs);
    }
    switch (sent) {
        case NetSocket::Send::Sent:
            return WriteResult::Written;
        case NetSocket::Send::TimedOut:
            // Part of the frame went out: the stream cannot be trusted.
            gone_ = true;
            return WriteResult::TimedOut;
        case NetSocket::Send::Failed:
            break;
    }
    gone_ = true;
    return WriteResult::Failed;
}

VComDevice::Wait NetDevice::WaitForInput() {
    Wait w;
    if (pendingFrom_ == pending_.size()) {
        if (gone_) {
            w.hungUp = true;
            return w;
        }
        switch (sock_.WaitReadable(NetSocket::kNoDeadline)) {
            case NetSocket::Ready::Woken:
                w.woken = true;
                return w;
            case NetSocket::Ready::TimedOut:
                return w;  // interrupted: the caller waits again
            case NetSocket::Ready::Failed:
                w.failed = true;
                return w;
            case NetSocket::Ready::Input:
                break;
        }
        std::string reason;
        if (!Pull(reason)) w.hungUp = true;
    }
    const size_t left = pending_.size() - pendingFrom_;
    w.input = left > 0;
    w.waiting = static_cast<int>(left);
    return w;
}

void NetDevice::Close() {
    os::Lock hold(sendLock_);
    // A connection still up is ended in order (the server frees its port);
    // one already gone has nobody left to wait for.
    if (gone_) {
        sock_.Close();
    } else {
        sock_.CloseInOrder(os::monotonicMs() + kCloseWaitMs);
    }
    pending_.clear();
    pendingFrom_ = 0;
    gone_ = false;
}

}  // namespace

std::unique_ptr<VComDevice> MakeNetDevice(const char* /*PortName: parsed at every open*/) {
    return std::make_unique<NetDevice>();
}

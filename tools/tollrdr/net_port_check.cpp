// The chain of a network port (see net_port_check.h).
#include "net_port_check.h"

#include <cstring>

#include "kmtppp/net_url.h"
#include "kmtppp/netsock.h"
#include "kmtppp/telnet_codec.h"
#include "net_headers.h"
#include "platform/os.h"
#include "tool_os.h"

namespace tollrdr::tool {
namespace {

constexpr int kConnectMs = 2000;
constexpr int kNegotiateMs = 2000;
constexpr int kSettleMs = 100;
constexpr int kChunk = 4096;

// The host's addresses as text ("127.0.0.1, ::1"), or the resolver's words.
bool resolve(const NetUrl& url, std::string& text) {
    if (!startNetwork()) {
        text = url.host + " cannot be resolved: the system's network functions did not start";
        return false;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found);
    if (rc != 0) {
        text = url.host + " cannot be resolved: " + gai_strerror(rc);
        return false;
    }
    text = url.host + " is";
    bool first = true;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char host[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
            0) {
            continue;
        }
        text += std::string(first ? " " : ", ") + host;
        first = false;
    }
    freeaddrinfo(found);
    return true;
}

// Reads and decodes until `done`, the peer's close or the deadline; the
// decoded data goes to `data`; false when the peer closed.
template <typename Done>
bool pull(NetSocket& sock, telnet::TelnetSession* session, Done done, int64_t deadline,
          std::string& data) {
    BYTE raw[kChunk];
    BYTE decoded[kChunk];
    while (!done()) {
        if (sock.WaitReadable(deadline) != NetSocket::Ready::Input) return true;
        std::string reason;
        const int n = sock.Receive(raw, kChunk, reason);
        if (n == 0 || n == -2) return false;
        if (n < 0) continue;
        std::vector<BYTE> replies;
        size_t got = static_cast<size_t>(n);
        const BYTE* bytes = raw;
        if (session != nullptr) {
            got = session->Receive(raw, got, decoded, replies);
            bytes = decoded;
            if (!replies.empty()) sock.SendAll(replies.data(), replies.size(), deadline);
        }
        for (size_t i = 0; i < got; ++i) {
            if (bytes[i] >= 0x20 && bytes[i] < 0x7F) data += static_cast<char>(bytes[i]);
        }
    }
    return true;
}

}  // namespace

bool isNetworkDevice(const std::string& device) { return IsNetUrl(device); }

std::string networkKindText(const std::string& device) {
    NetUrl url;
    size_t end = 0;
    std::string reason;
    if (!ParseNetUrl(device, url, end, reason) || end != device.size()) return "unusable URL";
    return url.rfc2217 ? "RFC 2217" : "raw TCP";
}

std::vector<NetCheck> checkNetworkPort(const std::string& device, int baud) {
    std::vector<NetCheck> out;
    NetUrl url;
    size_t end = 0;
    std::string reason;
    if (!ParseNetUrl(device, url, end, reason) || end != device.size()) {
        out.push_back(
            {"url", false, device + ": " + (reason.empty() ? "text after the port" : reason)});
        return out;
    }
    out.push_back({"url", true, device + " (" + networkKindText(device) + ")"});
    std::string text;
    const bool named = resolve(url, text);
    out.push_back({"resolve", named, text});
    if (!named) return out;

    NetSocket sock;
    sock.OpenWakeup();
    if (sock.ConnectTo(url.host, url.port, os::monotonicMs() + kConnectMs, reason) !=
        NetSocket::Connect::Connected) {
        out.push_back({"connect", false,
                       url.host + ":" + url.port + ": " + reason + " (is the server's port " +
                           url.port + " set up, and reachable from here?)"});
        return out;
    }
    telnet::TelnetSession session;
    std::string said;
    bool alive = true;
    if (url.rfc2217) {
        std::vector<BYTE> start;
        session.AppendStart(start);
        sock.SendAll(start.data(), start.size(), os::monotonicMs() + kNegotiateMs);
        alive = pull(
            sock, &session,
            [&] { return session.comPort() != telnet::TelnetSession::ComPort::Unanswered; },
            os::monotonicMs() + kNegotiateMs, said);
    }
    if (alive) {
        alive = pull(
            sock, url.rfc2217 ? &session : nullptr, [] { return false; },
            os::monotonicMs() + kSettleMs, said);
    }
    if (!alive) {
        out.push_back({"connect", false,
                       "the server closed the connection at once" +
                           (said.empty() ? std::string() : ": \"" + said + "\"") +
                           " (it serves one client, and has one: is the lane software running?)"});
        return out;
    }
    out.push_back({"connect", true, url.host + ":" + url.port + " accepts (TCP)"});
    if (!url.rfc2217) return out;

    if (session.comPort() != telnet::TelnetSession::ComPort::Accepted) {
        out.push_back({"rfc2217", false,
                       session.comPort() == telnet::TelnetSession::ComPort::Refused
                           ? "the server refuses COM port control: set its port to RFC 2217, or "
                             "map it as socket://"
                           : "no answer to the RFC 2217 negotiation: is the server's port raw "
                             "TCP? then map it as socket://"});
        return out;
    }
    std::vector<BYTE> line;
    session.AppendLineSettings(static_cast<uint32_t>(baud), line);
    sock.SendAll(line.data(), line.size(), os::monotonicMs() + kNegotiateMs);
    pull(
        sock, &session, [&] { return session.baudAnswers() > 0; }, os::monotonicMs() + kNegotiateMs,
        said);
    if (session.baudAnswers() == 0) {
        out.push_back(
            {"rfc2217", false,
             "the server did not answer the line speed " + std::to_string(baud) + " bit/s"});
        return out;
    }
    const bool same = session.acceptedBaud() == static_cast<uint32_t>(baud);
    out.push_back({"rfc2217", same,
                   "asked for " + std::to_string(baud) + " bit/s, 8N1; the server set " +
                       std::to_string(session.acceptedBaud()) + " bit/s" +
                       (same ? "" : " (a speed its line does not take?)")});
    return out;
}

}  // namespace tollrdr::tool

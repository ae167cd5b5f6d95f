// Fuzzes the telnet/RFC 2217 decoder of the network port, as a server's
// bytes reach it: the input split into reads at the sizes its first byte
// picks, decoded by one session.
//
// Checked: no read yields more data bytes than it had bytes; every answer
// the session sends back is a whole negotiation (IAC, a command, an
// option), never more than one per request received; and the same bytes,
// escaped by the encoder after a server's agreement, come back whole.
#include <cstdlib>
#include <vector>

#include "kmtppp/telnet_codec.h"

namespace {

using Bytes = std::vector<BYTE>;

void checkReplies(const Bytes& replies, size_t requests) {
    if (replies.size() % 3 != 0 || replies.size() / 3 > requests) std::abort();
    for (size_t i = 0; i < replies.size(); i += 3) {
        if (replies[i] != telnet::kIac) std::abort();
        if (replies[i + 1] < telnet::kWill) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 16;
    const BYTE* in = data + 1;
    const size_t n = size - 1;

    telnet::TelnetSession session;
    Bytes replies;
    Bytes out;
    size_t requests = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (in[i] == telnet::kIac && in[i + 1] >= telnet::kWill) ++requests;
    }
    for (size_t at = 0; at < n; at += chunk) {
        const size_t len = chunk < n - at ? chunk : n - at;
        out.assign(len, 0);
        if (session.Receive(in + at, len, out.data(), replies) > len) std::abort();
    }
    checkReplies(replies, requests);

    // Any bytes as data: escaped, then decoded, they are the same bytes.
    telnet::TelnetSession clean;
    Bytes wire{telnet::kIac, telnet::kWill, telnet::kOptBinary};
    telnet::AppendEscaped(in, n, wire);
    Bytes decoded(wire.size());
    replies.clear();
    decoded.resize(clean.Receive(wire.data(), wire.size(), decoded.data(), replies));
    if (decoded != Bytes(in, in + n)) std::abort();
    if (!replies.empty()) std::abort();
    return 0;
}

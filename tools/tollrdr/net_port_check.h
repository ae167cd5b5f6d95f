// The chain of a network port (a reader on a serial device server, a
// "socket://" or "rfc2217://" device in tolvcomm.ini), checked the way the
// library opens it: the URL, name resolution, the TCP connect, and for
// RFC 2217 the negotiation and the speed the server set. For doctor and
// ports; the library's own URL parser, sockets and telnet codec do the
// work.
//
// Threads: the caller's; every wait has a deadline.
#pragma once

#include <string>
#include <vector>

namespace tollrdr::tool {

// Whether a mapped device is a network port.
bool isNetworkDevice(const std::string& device);

// "RFC 2217" or "raw TCP" (or "unusable URL").
std::string networkKindText(const std::string& device);

// One step of the chain.
struct NetCheck {
    std::string check;  // "url", "resolve", "connect", "rfc2217"
    bool ok = false;
    std::string text;
};

// The steps up to the first broken one (which ends the list). `baud` is
// the speed the library would set (RFC 2217).
std::vector<NetCheck> checkNetworkPort(const std::string& device, int baud);

}  // namespace tollrdr::tool

// The name of a network port: a URL as pyserial spells it,
// "socket://host:port" (raw TCP) or "rfc2217://host:port" (telnet with COM
// port control). The host is a name, an IPv4 address or an IPv6 address in
// brackets ("rfc2217://[::1]:4001"). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

struct NetUrl {
    bool rfc2217 = false;
    std::string host;
    std::string port;  // decimal, 1 to 65535
};

// Whether a text names a network port at all: it begins with a scheme and
// "://". (No serial device's name does.)
bool IsNetUrl(const std::string& text);

// Parses the URL at the start of `text`; `end` gets where it ends (the
// rest, such as ":115200", is the caller's). False, with the reason in
// words, for a URL this library cannot use.
bool ParseNetUrl(const std::string& text, NetUrl& url, size_t& end, std::string& reason);

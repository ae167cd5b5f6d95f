// The address lookup and the end of the connect loop that ConnectTo makes
// on every platform (netsock_posix.cpp, netsock_win32.cpp): what is asked of
// the resolver, the reasons it gives and what a connection made leaves,
// written once. The including file has the platform's
// socket headers (addrinfo, getaddrinfo) in scope first.
#pragma once
#include <string>

#include "netsock.h"

// Every stream address of `host` (a name or a numeric address) for the
// numeric `port`, for the caller to free with freeaddrinfo. Null when the
// name cannot be resolved, with `reason` saying so in the platform's words
// (`errorText` turns the resolver's code into them); otherwise `reason` is
// what a connect loop that tries no address reports.
inline addrinfo* ResolveStreamAddresses(const std::string& host, const std::string& port,
                                        std::string& reason, std::string (*errorText)(int)) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int looked = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (looked != 0) {
        reason = "cannot resolve " + host + ": " + errorText(looked);
        return nullptr;
    }
    reason = "no address for " + host;
    return found;
}

// The end of a connect loop over the list `found` gave: the list freed, and
// no reason left behind by a connection made (an address tried before the
// one that accepted may have set one).
inline NetSocket::Connect EndConnectLoop(addrinfo* found, NetSocket::Connect result,
                                         std::string& reason) {
    freeaddrinfo(found);
    if (result == NetSocket::Connect::Connected) reason.clear();
    return result;
}

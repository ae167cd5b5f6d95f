// The resolver's declarations (getaddrinfo, getnameinfo) on each platform:
// the one place the tool's network check includes system headers by
// platform.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

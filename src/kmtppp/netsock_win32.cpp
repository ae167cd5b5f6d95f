// NetSocket on Winsock (Windows builds): a TCP socket bound to an event
// object (WSAEventSelect, which also makes it non-blocking), an event as the
// wake-up, and waits on both with the platform's deadline wait (see
// netsock.h).
//
// Only the thread that owns the waits (the opening thread, then the receive
// thread) waits on the socket's event and takes its network events; a
// writer waiting for room uses select, which leaves them alone. A close the
// network events reported is remembered: it is reported once, and the data
// before it may take several reads. FD_READ is announced again only after a
// read, so the first wait after the connect reads at once.
// Winsock before windows.h (which would bring the old one), and the
// keep-alive settings after both.
#include <winsock2.h>
// clang-format off
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
// clang-format on

#include "../platform/os.h"
#include "../platform/os_win32_internal.h"
#include "netsock.h"
#include "netsock_resolve.h"

namespace {

// Keep-alive as on the POSIX builds: the first probe after 2 s idle, then one
// a second (the system gives up after its own count of probes).
constexpr ULONG kKeepAliveIdleMs = 2000;
constexpr ULONG kKeepAliveIntervalMs = 1000;

// Winsock is started once per process and left running until it ends.
bool WinsockReady() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

std::string SocketError(int error) { return os::win32::systemMessage(static_cast<DWORD>(error)); }

int64_t WaitDeadline(int64_t deadlineMs) {
    return deadlineMs == NetSocket::kNoDeadline ? os::win32::kNoDeadline : deadlineMs;
}

void SetOptions(SOCKET s) {
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    tcp_keepalive alive = {1, kKeepAliveIdleMs, kKeepAliveIntervalMs};
    DWORD ignored = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &alive, sizeof alive, nullptr, 0, &ignored, nullptr, nullptr);
}

}  // namespace

struct NetSocket::State {
    SOCKET s = INVALID_SOCKET;
    HANDLE netEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset
    bool closeSeen = false;
    // Input may be waiting that no network event will announce (it came
    // with the connect's events, which were taken together): the first wait
    // after a connect goes to read at once, and that read re-arms FD_READ.
    bool readFirst = false;

    ~State() {
        for (HANDLE e : {netEvent, wakeEvent}) {
            if (e) CloseHandle(e);
        }
    }
};

NetSocket::NetSocket() : s_(new State) {}

NetSocket::~NetSocket() {
    Close();
    CloseWakeup();
}

bool NetSocket::OpenWakeup() {
    if (s_->wakeEvent == nullptr) return false;
    ResetEvent(s_->wakeEvent);
    return true;
}

void NetSocket::CloseWakeup() {}

void NetSocket::Wake() {
    if (s_->wakeEvent) SetEvent(s_->wakeEvent);
}

NetSocket::Connect NetSocket::ConnectTo(const std::string& host, const std::string& port,
                                        int64_t deadlineMs, std::string& reason) {
    Close();
    if (!WinsockReady() || s_->netEvent == nullptr) {
        reason = "the system's sockets cannot be started";
        return Connect::Refused;
    }
    addrinfo* found = ResolveStreamAddresses(host, port, reason, SocketError);
    if (found == nullptr) return Connect::Refused;
    Connect result = Connect::Refused;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            reason = SocketError(WSAGetLastError());
            continue;
        }
        // Not inherited by programs the lane starts.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        ResetEvent(s_->netEvent);
        WSAEventSelect(s, s_->netEvent, FD_CONNECT | FD_READ | FD_CLOSE);
        int error = 0;
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == SOCKET_ERROR) {
            error = WSAGetLastError();
        }
        bool woken = false;
        if (error == WSAEWOULDBLOCK) {
            error = WSAETIMEDOUT;
            HANDLE events[2] = {s_->netEvent, s_->wakeEvent};
            for (;;) {
                const DWORD w = os::win32::waitUntil(events, 2, deadlineMs);
                if (w == WAIT_OBJECT_0 + 1) {
                    woken = true;
                    break;
                }
                if (w != WAIT_OBJECT_0) break;  // the deadline
                WSANETWORKEVENTS happened = {};
                if (WSAEnumNetworkEvents(s, s_->netEvent, &happened) != 0) {
                    error = WSAGetLastError();
                    break;
                }
                if ((happened.lNetworkEvents & FD_CLOSE) != 0) s_->closeSeen = true;
                if ((happened.lNetworkEvents & FD_CONNECT) != 0) {
                    error = happened.iErrorCode[FD_CONNECT_BIT];
                    break;
                }
            }
        }
        if (woken) {
            closesocket(s);
            result = Connect::Woken;
            break;
        }
        if (error != 0) {
            reason = SocketError(error);
            closesocket(s);
            s_->closeSeen = false;
            if (error == WSAETIMEDOUT) break;  // the time is used up
            continue;
        }
        SetOptions(s);
        s_->s = s;
        s_->readFirst = true;
        result = Connect::Connected;
        break;
    }
    return EndConnectLoop(found, result, reason);
}

bool NetSocket::IsOpen() const { return s_->s != INVALID_SOCKET; }

int NetSocket::Receive(BYTE* buf, int count, std::string& reason) {
    if (s_->s == INVALID_SOCKET) return -2;
    const int n = recv(s_->s, reinterpret_cast<char*>(buf), count, 0);
    if (n >= 0) return n;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return -1;
    reason = SocketError(error);
    return -2;
}

NetSocket::Send NetSocket::SendAll(const BYTE* buf, size_t count, int64_t deadlineMs) {
    size_t done = 0;
    while (done < count) {
        const int n = send(s_->s, reinterpret_cast<const char*>(buf + done),
                           static_cast<int>(count - done), 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return Send::Failed;
        // No room: wait for it with select, which leaves the network events
        // to the thread that owns them.
        const int64_t left = deadlineMs - os::monotonicMs();
        if (left <= 0) return Send::TimedOut;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s_->s, &writable);
        FD_SET(s_->s, &failed);
        timeval wait = {static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
        if (select(0, nullptr, &writable, &failed, &wait) == SOCKET_ERROR) return Send::Failed;
        if (FD_ISSET(s_->s, &failed)) return Send::Failed;
    }
    return Send::Sent;
}

NetSocket::Ready NetSocket::WaitReadable(int64_t deadlineMs) {
    if (s_->closeSeen) return Ready::Input;  // the reads find the close
    if (s_->readFirst) {
        s_->readFirst = false;
        return Ready::Input;
    }
    HANDLE events[2] = {s_->netEvent, s_->wakeEvent};
    for (;;) {
        const DWORD w = os::win32::waitUntil(events, 2, WaitDeadline(deadlineMs));
        if (w == WAIT_OBJECT_0 + 1) return Ready::Woken;
        if (w != WAIT_OBJECT_0) return w == WAIT_TIMEOUT ? Ready::TimedOut : Ready::Failed;
        WSANETWORKEVENTS happened = {};
        if (WSAEnumNetworkEvents(s_->s, s_->netEvent, &happened) != 0) return Ready::Failed;
        if ((happened.lNetworkEvents & FD_CLOSE) != 0) s_->closeSeen = true;
        if ((happened.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0) return Ready::Input;
    }
}

bool NetSocket::Pause(int ms) {
    return os::win32::waitUntil(s_->wakeEvent, os::monotonicMs() + ms) == WAIT_OBJECT_0;
}

void NetSocket::CloseInOrder(int64_t deadlineMs) {
    if (s_->s == INVALID_SOCKET) return;
    if (!s_->closeSeen && shutdown(s_->s, SD_SEND) == 0) {
        char drop[512];
        for (;;) {
            const int n = recv(s_->s, drop, sizeof drop, 0);
            if (n == 0) break;
            if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) break;
            if (n > 0) continue;
            if (os::win32::waitUntil(s_->netEvent, deadlineMs) != WAIT_OBJECT_0) break;
            WSANETWORKEVENTS happened;
            if (WSAEnumNetworkEvents(s_->s, s_->netEvent, &happened) != 0) break;
        }
    }
    Close();
}

void NetSocket::Close() {
    if (s_->s == INVALID_SOCKET) return;
    closesocket(s_->s);
    s_->s = INVALID_SOCKET;
    s_->closeSeen = false;
    if (s_->netEvent) ResetEvent(s_->netEvent);
}

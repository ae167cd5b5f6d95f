// NetSocket on POSIX systems: a non-blocking, close-on-exec TCP socket, an
// eventfd as the wake-up, poll on both (see netsock.h).
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "../platform/os.h"
#include "netsock.h"
#include "netsock_resolve.h"

namespace {

// Keep-alive: the first probe after this many idle seconds, then one every
// interval; the connection counts as gone after kKeepAliveProbes unanswered
// ones. Data unacknowledged for kUserTimeoutMs ends it as well.
constexpr int kKeepAliveIdleS = 2;
constexpr int kKeepAliveIntervalS = 1;
constexpr int kKeepAliveProbes = 3;
constexpr int kUserTimeoutMs = 5000;

std::string ErrnoText(int error) { return std::strerror(error); }
std::string ResolverText(int error) { return gai_strerror(error); }

int PollTimeout(int64_t deadlineMs) {
    if (deadlineMs == NetSocket::kNoDeadline) return -1;
    const int64_t left = deadlineMs - os::monotonicMs();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void DrainWakeup(int fd) {
    uint64_t count = 0;
    ssize_t n = read(fd, &count, sizeof count);
    (void)n;  // an empty event reads EAGAIN
}

void SetOptions(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

}  // namespace

struct NetSocket::State {
    int fd = -1;
    int wakeFd = -1;
};

NetSocket::NetSocket() : s_(new State) {}

NetSocket::~NetSocket() {
    Close();
    CloseWakeup();
}

bool NetSocket::OpenWakeup() {
    if (s_->wakeFd < 0) s_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return s_->wakeFd >= 0;
}

void NetSocket::CloseWakeup() {
    if (s_->wakeFd < 0) return;
    close(s_->wakeFd);
    s_->wakeFd = -1;
}

void NetSocket::Wake() {
    if (s_->wakeFd < 0) return;
    const uint64_t one = 1;
    ssize_t n = write(s_->wakeFd, &one, sizeof one);
    (void)n;  // a full counter still wakes the waiter
}

NetSocket::Connect NetSocket::ConnectTo(const std::string& host, const std::string& port,
                                        int64_t deadlineMs, std::string& reason) {
    Close();
    addrinfo* found = ResolveStreamAddresses(host, port, reason, ResolverText);
    if (found == nullptr) return Connect::Refused;
    Connect result = Connect::Refused;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            reason = ErrnoText(errno);
            continue;
        }
        int error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {s_->wakeFd, POLLIN, 0}};
            const int ready = poll(fds, s_->wakeFd >= 0 ? 2 : 1, PollTimeout(deadlineMs));
            if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
                DrainWakeup(s_->wakeFd);
                close(fd);
                result = Connect::Woken;
                break;
            }
            if (ready <= 0) {
                error = ETIMEDOUT;
            } else {
                socklen_t len = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
            }
        }
        if (error != 0) {
            reason = ErrnoText(error);
            close(fd);
            if (error == ETIMEDOUT) break;  // the time is used up
            continue;
        }
        SetOptions(fd);
        s_->fd = fd;
        result = Connect::Connected;
        break;
    }
    return EndConnectLoop(found, result, reason);
}

bool NetSocket::IsOpen() const { return s_->fd >= 0; }

int NetSocket::Receive(BYTE* buf, int count, std::string& reason) {
    if (s_->fd < 0) return -2;
    for (;;) {
        const ssize_t n = recv(s_->fd, buf, static_cast<size_t>(count), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        reason = ErrnoText(errno);
        return -2;
    }
}

NetSocket::Send NetSocket::SendAll(const BYTE* buf, size_t count, int64_t deadlineMs) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = send(s_->fd, buf + done, count - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Send::Failed;
        const int timeout = PollTimeout(deadlineMs);
        if (timeout == 0) return Send::TimedOut;
        pollfd out = {s_->fd, POLLOUT, 0};
        if (poll(&out, 1, timeout) < 0 && errno != EINTR) return Send::Failed;
        if ((out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Send::Failed;
    }
    return Send::Sent;
}

NetSocket::Ready NetSocket::WaitReadable(int64_t deadlineMs) {
    pollfd fds[2] = {{s_->wakeFd, POLLIN, 0}, {s_->fd, POLLIN | POLLRDHUP, 0}};
    const int ready = poll(fds, 2, PollTimeout(deadlineMs));
    if (ready < 0) return errno == EINTR ? Ready::TimedOut : Ready::Failed;
    if (ready == 0) return Ready::TimedOut;
    if ((fds[0].revents & POLLIN) != 0) {
        DrainWakeup(s_->wakeFd);
        return Ready::Woken;
    }
    // Input, the peer's close and an error all show when reading.
    return Ready::Input;
}

bool NetSocket::Pause(int ms) {
    pollfd wake = {s_->wakeFd, POLLIN, 0};
    if (poll(&wake, 1, ms) <= 0 || (wake.revents & POLLIN) == 0) return false;
    DrainWakeup(s_->wakeFd);
    return true;
}

void NetSocket::Close() {
    if (s_->fd < 0) return;
    close(s_->fd);
    s_->fd = -1;
}

void NetSocket::CloseInOrder(int64_t deadlineMs) {
    if (s_->fd < 0) return;
    if (shutdown(s_->fd, SHUT_WR) == 0) {
        BYTE drop[512];
        for (;;) {
            pollfd in = {s_->fd, POLLIN, 0};
            if (poll(&in, 1, PollTimeout(deadlineMs)) <= 0) break;
            const ssize_t n = recv(s_->fd, drop, sizeof drop, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    Close();
}

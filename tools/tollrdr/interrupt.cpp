// Signals of the tollrdr tool on Linux: a signalfd (see interrupt.h).
#include "interrupt.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace tollrdr::tool {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

int signalFd = -1;
int receivedSignal = 0;

// Ends the program at once when another signal comes while the first one's
// clean-up runs (a reader that no longer answers makes each close wait for
// its time-out).
class SecondSignalWatcher {
public:
    void start() {
        if (thread_.joinable() || signalFd < 0) return;
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (stop_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        if (!thread_.joinable()) return;
        const uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) < 0) {
            // The thread cannot be woken: leave it to the process's exit.
            thread_.detach();
            return;
        }
        thread_.join();
        ::close(stop_);
    }
    ~SecondSignalWatcher() { stop(); }

private:
    void run() {
        // Waits for the second signal or the end of the program, nothing else.
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) != sizeof info) continue;
            static const char kText[] = "tollrdr: interrupted again: exiting without closing\n";
            if (::write(STDERR_FILENO, kText, sizeof kText - 1) < 0) {
                // Nothing more can be said.
            }
            ::_exit(128 + static_cast<int>(info.ssi_signo));
        }
    }

    std::thread thread_;
    int stop_ = -1;
};

SecondSignalWatcher& watcher() {
    static SecondSignalWatcher w;
    return w;
}

// Takes a signal that has arrived, waiting for one at most timeoutMs (0:
// just look).
bool takeSignal(int timeoutMs) {
    if (receivedSignal != 0) return true;
    if (signalFd < 0) return false;
    pollfd fd{signalFd, POLLIN, 0};
    const int n = ::poll(&fd, 1, timeoutMs);
    if (n <= 0) return false;
    signalfd_siginfo info{};
    if (::read(signalFd, &info, sizeof info) != sizeof info) return false;
    receivedSignal = static_cast<int>(info.ssi_signo);
    watcher().start();
    return true;
}

}  // namespace

namespace interrupts {

void install() {
    if (signalFd >= 0) return;
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        // Without a way to read them, the signals keep their usual effect.
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
}

void check() {
    if (takeSignal(0)) throw Interrupted(receivedSignal);
}

void sleepFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return check();
        if (takeSignal(static_cast<int>(left.count()))) throw Interrupted(receivedSignal);
    }
}

bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        check();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        const int n = ::poll(fds, signalFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n > 0 && fds[0].revents != 0) return true;
    }
}

void shutdown() { watcher().stop(); }

}  // namespace interrupts
}  // namespace tollrdr::tool

// Debian's ser2net for one test (see ser2net_server.h).
#include "ser2net_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tollrdr::itest {
namespace {

using Clock = std::chrono::steady_clock;

// execl() searches no PATH, so the path is absolute. Where the program is missing, the child exits
// with 127 and start() reports that ser2net ended at start.
constexpr const char* kProgram = "/usr/sbin/ser2net";
// How often the listening socket is looked for while ser2net starts.
constexpr auto kListenPoll = std::chrono::milliseconds(5);

// Reads to the end of the stream and asks for no size, because files under /proc report a size of
// 0. A file that cannot be opened gives "", so output() is then empty and listening() finds no
// row.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until the child ends or the deadline passes; true when reaped.
bool reap(pid_t pid, Clock::time_point deadline) {
    // A pidfd becomes readable when its process ends, so poll() can wait for that with a timeout.
    // Where the kernel has no such call, fd is -1 and the loop sleeps between looks instead.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        // Looked at before the deadline, so a child that has already ended is reaped even when no
        // time is left. While the child runs, WNOHANG makes this return 0.
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        // The cast cuts to whole milliseconds: with less than 1 ms left this is 0 and the wait
        // ends.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        if (fd >= 0) {
            // The result of poll() is not needed. Whether the child ended, the time ran out or a
            // signal came, the next turn asks waitpid() and works out the time left again.
            pollfd p = {fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        } else {
            std::this_thread::sleep_for(kListenPoll);  // no pidfd: look again shortly
        }
    }
    if (fd >= 0) ::close(fd);
    return true;
}

}  // namespace

// Only picks the port and writes the configuration; no process runs until start(). The port is
// part of the file names, so objects with different ports can share one directory. Throws
// std::runtime_error when no port can be had.
Ser2net::Ser2net(std::string dir, std::string device, Kind kind, int lineSpeed)
    : dir_(std::move(dir)),
      device_(std::move(device)),
      kind_(kind),
      lineSpeed_(lineSpeed),
      port_(freeLoopbackPort()) {
    config_ = dir_ + "ser2net-" + std::to_string(port_) + ".yaml";
    log_ = dir_ + "ser2net-" + std::to_string(port_) + ".log";
    // The telnet layer with rfc2217 lets the client set the line's parameters over the network;
    // the raw kind passes bytes only. nodelay in both keeps TCP from holding back short frames.
    const char* accepter =
        kind_ == Kind::Rfc2217 ? "telnet(rfc2217),tcp(nodelay)" : "tcp(nodelay)";
    std::ofstream out(config_);
    out << "%YAML 1.1\n---\n"
        << "connection: &lane\n"
        << "  accepter: " << accepter << ",127.0.0.1," << port_ << "\n"
        << "  connector: serialdev," << device_ << "," << lineSpeed_ << "n81,local\n"
        << "  options:\n"
        << "    kickolduser: false\n"
        // Bytes from the line go on at once, not gathered for a while
        // first (a reader's frames and acknowledgements are short).
        << "    chardelay: false\n"
        << "    mdns: false\n";
}

Ser2net::~Ser2net() {
    if (pid_ > 0) stop();
}

std::string Ser2net::url() const {
    return std::string(kind_ == Kind::Rfc2217 ? "rfc2217" : "socket") +
           "://127.0.0.1:" + std::to_string(port_);
}

std::string Ser2net::output() const { return readWhole(log_); }

// Forks, then looks for the listening socket until it appears, the child ends or the deadline
// passes. After a missed deadline the child is left running and pid_ set, so stop() or the
// destructor still ends it.
std::string Ser2net::start(std::chrono::milliseconds deadline) {
    if (pid_ > 0) return "ser2net runs already";
    const std::string pidFile = dir_ + "ser2net-" + std::to_string(port_) + ".pid";
    const pid_t pid = ::fork();
    if (pid < 0) return "cannot start ser2net";
    if (pid == 0) {
        // Appending keeps the text of earlier starts, so output() after a restart holds that of
        // all of them.
        const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        // -n: in the foreground; -u: no UUCP lock files; its own pid file
        // and configuration, nothing of the system's.
        ::execl(kProgram, kProgram, "-n", "-u", "-P", pidFile.c_str(), "-c", config_.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    const auto end = Clock::now() + deadline;
    while (!listening(port_)) {
        int status = 0;
        // This call also reaps the child. pid_ must then be cleared, or stop() would signal a
        // process number that the system may have given to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return "ser2net ended at start: " + output();
        }
        // Checked after the first look at the socket, so even a deadline of zero gets one look.
        if (Clock::now() > end) {
            return "ser2net does not listen on " + std::to_string(port_) + ": " + output();
        }
        std::this_thread::sleep_for(kListenPoll);
    }
    return std::string();
}

void Ser2net::stop(std::chrono::milliseconds deadline) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, Clock::now() + deadline)) {
        ::kill(pid_, SIGKILL);
        // SIGKILL gets a deadline of its own, so stop() can take up to twice the time given.
        reap(pid_, Clock::now() + deadline);
    }
    pid_ = -1;
}

int Ser2net::freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("no socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port at bind(); getsockname() then tells which one.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool Ser2net::listening(int port) {
    // "  0: 0100007F:0FA1 00000000:0000 0A ..." : local address, remote
    // address, state (0A is LISTEN).
    char local[32];
    // The table shows the address as a little-endian word and the port in four upper-case hex
    // digits: port 4001 gives "0100007F:0FA1".
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream table(readWhole("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        // The table's heading line goes through here too; its second word is no address, so it
        // never matches.
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

}  // namespace tollrdr::itest

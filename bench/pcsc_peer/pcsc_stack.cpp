// The private PC/SC stack of the peer benchmark (see pcsc_stack.h). Runs on
// the thread that owns the PcscStack; the children are plain processes.
#include "pcsc_stack.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace tollrdr::bench {
namespace {

constexpr const char* kDaemon = "/usr/sbin/pcscd";
constexpr const char* kDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
// vpcd's own default channel: the TCP port it listens on.
constexpr int kDriverPort = 0x8C7B;

using Clock = std::chrono::steady_clock;

// Writes a message to fd and leaves the child; only async-signal-safe calls,
// since the parent may have threads.
[[noreturn]] void childFail(int fd, const char* what) {
    const char* reason = strerror(errno);
    (void)!write(fd, what, strlen(what));
    (void)!write(fd, ": ", 2);
    (void)!write(fd, reason, strlen(reason));
    (void)!write(fd, "\n", 1);
    _exit(127);
}

void redirectOutput(int logFd) {
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
}

// The loopback interface of a new network namespace starts down.
bool loopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, "lo", 3);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

// True also means reaped: the pid is then free for reuse, so callers must forget it and not signal
// or wait for it again.
bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Ends one child of ours: SIGTERM, a bounded wait, then SIGKILL.
void endChild(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    bool gone = false;
    while (!(gone = exited(pid)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!gone) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// The pointers refer into the strings of args, so args must stay alive and unchanged until the
// exec. Callers build the array before fork, which keeps this allocation out of the child.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

bool PcscStack::available(std::string* why) {
    if (access(kDaemon, X_OK) != 0) {
        *why = "pcscd is not installed (Debian package pcscd)";
        return false;
    }
    if (access(kDriver, R_OK) != 0) {
        *why = "the vpcd driver is not installed (Debian package vsmartcard-vpcd)";
        return false;
    }
    if (geteuid() != 0) {
        *why = "private mount and network namespaces need root";
        return false;
    }
    return true;
}

PcscStack::PcscStack(Options options) : options_(std::move(options)) {}

PcscStack::~PcscStack() { stop(); }

std::string PcscStack::socketPath() const { return dir_ + "/run/pcscd/pcscd.comm"; }

bool PcscStack::start(std::string* err) {
    try {
        dir_ = makeScratchDir("pcsc-");
    } catch (const std::exception& e) {
        *err = e.what();
        return false;
    }
    std::filesystem::create_directory(dir_ + "/run");
    {
        // The inner scope closes, and so flushes, the file before pcscd is started to read it. The
        // port is written in decimal: 0x8C7B becomes 35963, in both DEVICENAME and CHANNELID.
        std::ofstream conf(dir_ + "/reader.conf");
        conf << "FRIENDLYNAME \"tollrdr bench reader\"\n"
             << "DEVICENAME   /dev/null:" << kDriverPort << "\n"
             << "LIBPATH      " << kDriver << "\n"
             << "CHANNELID    " << kDriverPort << "\n";
    }
    // Stops at the first failing step, which has put its message in err. logTail() must run before
    // stop(), which deletes the logs.
    if (startDaemon(err) && waitForSocket(err) && startCard(err)) return true;
    *err += logTail();
    stop();
    return false;
}

// Success means only that the fork worked. A failed namespace, mount or exec step in the child
// writes its reason to pcscd.log and exits with 127, which waitForSocket() then notices.
bool PcscStack::startDaemon(std::string* err) {
    std::string runDir = dir_ + "/run";
    std::vector<std::string> args{kDaemon, "--foreground", "-c", dir_ + "/reader.conf"};
    auto argv = argvOf(args);
    int logFd = open((dir_ + "/pcscd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) {
        *err = std::string("pcscd log: ") + strerror(errno);
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(logFd);
        *err = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would come; the child then has
        // another parent and leaves by itself.
        if (getppid() != parent) _exit(127);
        redirectOutput(logFd);
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) childFail(logFd, "unshare");
        // A new mount namespace starts as a copy that can still share mount events with the
        // host's; without making it private, the bind over /run could show up on the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            childFail(logFd, "mount --make-rprivate /");
        if (mount(runDir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
            childFail(logFd, "mount --bind over /run");
        if (!loopbackUp()) childFail(logFd, "loopback up");
        execv(kDaemon, argv.data());
        childFail(logFd, "exec pcscd");
    }
    close(logFd);
    daemon_ = pid;
    return true;
}

bool PcscStack::waitForSocket(std::string* err) {
    auto deadline = Clock::now() + options_.startTimeout;
    struct stat st;
    // The bind mount makes the daemon's /run the same directory as dir_/run, so the socket file
    // can be seen from here without entering the daemon's mount namespace.
    while (stat(socketPath().c_str(), &st) != 0) {
        if (exited(daemon_)) {
            // exited() has reaped the child, so -1 keeps stop() from signalling a pid that may
            // belong to another process by then.
            daemon_ = -1;
            *err = "pcscd exited at start-up";
            return false;
        }
        if (Clock::now() > deadline) {
            *err = "pcscd did not open its socket in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Returns once the card is forked, not once it has connected to the driver, so a client still has
// to wait for the card.
bool PcscStack::startCard(std::string* err) {
    std::string nsPath = "/proc/" + std::to_string(daemon_) + "/ns/net";
    int nsFd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
        *err = "open " + nsPath + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> args{options_.vcardPath, "-p", std::to_string(kDriverPort), "-r",
                                  options_.responseHex};
    auto argv = argvOf(args);
    int logFd = open((dir_ + "/vcard.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(nsFd);
        if (logFd >= 0) close(logFd);
        *err = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        if (logFd >= 0) redirectOutput(logFd);
        if (setns(nsFd, CLONE_NEWNET) != 0) childFail(STDERR_FILENO, "setns");
        execv(argv[0], argv.data());
        childFail(STDERR_FILENO, "exec tollrdr_vcard");
    }
    close(nsFd);
    if (logFd >= 0) close(logFd);
    card_ = pid;
    return true;
}

std::string PcscStack::logTail() const {
    std::string out;
    for (const char* name : {"pcscd.log", "vcard.log"}) {
        std::ifstream in(dir_ + "/" + name);
        if (!in) continue;
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
        if (from < lines.size()) out += std::string("\n--- ") + name + " (last lines):";
        for (size_t i = from; i < lines.size(); ++i) out += "\n" + lines[i];
    }
    return out;
}

void PcscStack::stop() {
    endChild(card_);
    endChild(daemon_);
    removeDir(dir_);
    dir_.clear();
}

}  // namespace tollrdr::bench

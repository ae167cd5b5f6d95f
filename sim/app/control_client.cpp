// The one-command control client (see control_client.h).
#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tollrdr::sim::app {
namespace {

// Sends one command line over a Unix stream socket and turns the reply line into an exit status.
// runControlClient checks and joins its words before it opens a socket, then passes the connected
// descriptor to sendAll and after that to readAnswer. A Connection owns the descriptor, so the
// early returns need no close of their own. Problems travel back as return values, errno or a
// reason string, and runControlClient prints them on `err`.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// Tested only after a chunk without a line end was added, so the buffer can pass this limit by up
// to 512 bytes before the answer is refused.
constexpr size_t kLongestAnswer = 64 * 1024;

const char kUsage[] =
    "Usage: tollrdr-sim ctl SOCKET COMMAND...\n"
    "Sends COMMAND to the simulator listening on SOCKET (its --control PATH) and\n"
    "prints the answer. Exit status 0 for an ok answer, 1 for an error answer or\n"
    "none, 2 for a usage error. \"tollrdr-sim ctl SOCKET help\" lists the commands.\n";

// A connected socket closed on every path.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// send may take only part of the text, so the loop goes on from `done`. On false, errno still
// holds the reason of a failed send for the caller's message. MSG_NOSIGNAL turns a vanished peer
// into such an error instead of a SIGPIPE that would end the program.
bool sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The answer line without its line end; empty with `why` set when none came.
std::string readAnswer(int fd, std::string& why) {
    // One deadline covers the whole answer, so a peer that sends a byte now and then cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    std::string answer;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast rounds down, so less than a millisecond counts as nothing left. Only positive
        // values may reach poll, which waits without limit on a negative one.
        if (left.count() <= 0) {
            why = "no answer within 10 s";
            return "";
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "the simulator closed the connection without an answer";
            return "";
        }
        answer.append(buf, static_cast<size_t>(n));
        const size_t nl = answer.find('\n');
        // Bytes after the first line end are dropped, as one command gets one reply line.
        if (nl != std::string::npos) return answer.substr(0, nl);
        if (answer.size() > kLongestAnswer) {
            why = "the answer has no end";
            return "";
        }
    }
}

// Matches a whole word: "ok" and "ok card staff" start with "ok", "okay" does not. A text shorter
// than the word already fails the compare, so the index stays in range.
bool startsWith(const std::string& text, const std::string& word) {
    return text.compare(0, word.size(), word) == 0 &&
           (text.size() == word.size() || text[word.size()] == ' ');
}

}  // namespace

int runControlClient(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, out);
        return 0;
    }
    if (args.size() < 2) {
        std::fprintf(err, "tollrdr-sim ctl: %s\n%s",
                     args.empty() ? "the socket and a command are missing" : "a command is missing",
                     kUsage);
        return 2;
    }
    const std::string& path = args[0];
    std::string command;
    for (size_t i = 1; i < args.size(); ++i) {
        // A line end would smuggle a second command in.
        if (args[i].find_first_of("\r\n") != std::string::npos) {
            std::fprintf(err, "tollrdr-sim ctl: a command is one line\n");
            return 2;
        }
        command += (i > 1 ? " " : "") + args[i];
    }
    // The words {SOCKET, ""} pass the count check above but join to an empty command.
    if (command.find_first_not_of(" \t") == std::string::npos) {
        std::fprintf(err, "tollrdr-sim ctl: the command is empty\n%s", kUsage);
        return 2;
    }
    sockaddr_un addr{};
    // The terminating zero must fit too, so a path that fills sun_path exactly is refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        std::fprintf(err, "tollrdr-sim ctl: the socket path is empty or too long: %s\n",
                     path.c_str());
        return 2;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Connection c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (c.fd() < 0 || ::connect(c.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(err, "tollrdr-sim ctl: cannot connect to %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // The line end completes the command; the simulator runs only complete lines.
    if (!sendAll(c.fd(), command + "\n")) {
        std::fprintf(err, "tollrdr-sim ctl: cannot send to %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::string why;
    const std::string answer = readAnswer(c.fd(), why);
    // `why` decides, not the answer: an empty reply line is an answer too, and ends below with
    // status 1.
    if (!why.empty()) {
        std::fprintf(err, "tollrdr-sim ctl: %s: %s\n", path.c_str(), why.c_str());
        return 1;
    }
    std::fprintf(out, "%s\n", answer.c_str());
    std::fflush(out);
    if (startsWith(answer, "ok")) return 0;
    if (!startsWith(answer, "error")) {
        std::fprintf(err, "tollrdr-sim ctl: not an answer of the simulator: %s\n", answer.c_str());
    }
    return 1;
}

}  // namespace tollrdr::sim::app

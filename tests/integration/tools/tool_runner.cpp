// The tollrdr program against an in-process simulator (see tool_runner.h).
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/cpc_card.h"
#include "tollrdr_sim/lane_files.h"

// Runs command-line programs with their output captured through pipes, and sets up the temporary
// directories and simulators they work against. ProgramProcess owns the child and the read ends of
// its pipes; waitForOutput and wait both read through pump, which gathers the text in run_.
// ToolLane keeps its simulator in the test's process and passes its directory to the programs it
// starts, so they must finish before the lane goes. SimProgram instead launches a separate
// simulator and commands it over a Unix socket. The JSON reader at the end stands apart and builds
// a JsonValue tree by recursive descent.
extern char** environ;

namespace tollrdr::tooltest {
namespace {

// The tests choose the files the library and the programs read (a lane
// directory, --config-dir, or TOLLRDR_CONFIG_DIR set by the test itself): a
// TOLLRDR_CONFIG_DIR in the environment the suite was started from must not
// lead them elsewhere. Removed before any test runs or loads a library.
[[maybe_unused]] const bool kCallersConfigDirRemoved = (::unsetenv("TOLLRDR_CONFIG_DIR"), true);

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
    // Every command ends on its own (each has its own time-outs); the
    // deadline only stops a program that hangs, well inside the test's own.
    constexpr std::chrono::seconds kRunDeadline{30};
    return ProgramProcess(program, args).wait(kRunDeadline);
}

ProgramProcess::ProgramProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string* input) {
    int out[2], err[2], in[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of the child; the copies that adddup2 makes on 0,
    // 1 and 2 lose the flag and survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    if (input != nullptr && ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (input != nullptr) {
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must stay unchanged until the spawn
    // returns.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    // After the spawn the parent gives up its write ends. While one stayed open here, pump would
    // never see the end of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (input != nullptr) {
        ::close(in[0]);
        // The input is small: it fits the pipe, and closing ends it.
        if (::write(in[1], input->data(), input->size()) < 0) {
            // The program sees a short input.
        }
        ::close(in[1]);
    }
    fds_[0] = out[0];
    fds_[1] = err[0];
    // A failed spawn leaves no usable pid. With -1, the `pid_ > 0` tests keep kill and waitpid
    // away from it, and wait reports status -1.
    if (rc != 0) pid_ = -1;
}

ProgramProcess::~ProgramProcess() {
    // Once reaped, the pid may belong to another process, so waited_ guards the kill. The waitpid
    // afterwards leaves no zombie behind.
    if (pid_ > 0 && !waited_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

// One poll and at most one read per pipe. Both pipes are drained together, so a program that
// writes much to one cannot block while the test waits on the other.
bool ProgramProcess::pump(int ms) {
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    std::string* sinks[2] = {&run_.out, &run_.err};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    // A time-out or an interrupted poll also returns true: the pipes are still open, and the
    // caller checks its own deadline.
    if (::poll(fds, 2, ms) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
        // POLLHUP counts as ready because a closed, empty pipe may report nothing else; the read
        // then returns 0 and the pipe is retired.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
            ::close(fds_[i]);
            // poll skips a negative descriptor, and the destructor does not close it a second
            // time.
            fds_[i] = -1;
        }
    }
    return fds_[0] >= 0 || fds_[1] >= 0;
}

bool ProgramProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers everything gathered so far, so text that came before the call matches at
    // once, and text split over two reads is still found.
    while (run_.out.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Both pipes have ended, but the last pump may have brought the text, hence one more look.
        if (!pump(static_cast<int>(left.count()))) return run_.out.find(text) != std::string::npos;
    }
    return true;
}

void ProgramProcess::signal(int sig) {
    if (pid_ > 0 && !waited_) ::kill(pid_, sig);
}

// First drains both pipes to their end, then collects the exit status, all against one deadline. A
// later call returns the same stored result.
ProgramRun ProgramProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) break;
    }
    if (pid_ <= 0 || waited_) return run_;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // Zero means the child has not exited yet: it may close its output shortly before it ends, or
    // the deadline cut the draining short.
    if (done == 0) {
        // The exit itself, on a descriptor that becomes readable then.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (pidfd >= 0) {
            // The clamp to 0 matters, since a negative time-out would make poll wait forever.
            pollfd fd{pidfd, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            ::close(pidfd);
        }
        done = ::waitpid(pid_, &status, WNOHANG);
    }
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        run_.status = -1;
    } else {
        // An exit code of 3 gives 3; death by a signal gives -1.
        run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    waited_ = true;
    return run_;
}

ToolLane::ToolLane(const std::string& cardKind, int logLevel) {
    // mkdtemp fills in the XXXXXX in place, so this must be a writable array and not a pointer to
    // a literal.
    char dir[] = "/tmp/tollrdr-tooltest-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    // The result is used without a check, so cardKind must be a name findCardKind knows. The card
    // is in the model before the simulator starts serving.
    sim::findCardKind(cardKind)->install(sim_.model());
    sim_.start();
    std::string ini = sim::configurationText("COM1", sim_.deviceName(), 115200);
    if (logLevel > 0) {
        ini += "[LOGGING]\nLogToFileOn=YES\nLogFileName=trace.log\nLogLevel=" +
               std::to_string(logLevel) + "\n";
    }
    sim::writeLaneFile(dir_, "tolvcomm.ini", ini);
    // Written whatever the card kind, so any variant can be run in this directory.
    sim::writeLaneFile(dir_, "cpckeys.ini",
                       sim::keyFileText(sim::kSimCpcStartUpKey, sim::kSimCpcRootKey), true);
}

ToolLane::~ToolLane() {
    sim_.stop();
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

ProgramRun ToolLane::tool(const std::string& variant, const std::vector<std::string>& args) const {
    // The shared options come first, so a call with {"read"} runs as --variant <v> --config-dir
    // <dir> read.
    std::vector<std::string> all{"--variant", variant, "--config-dir", dir_};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(TOLLRDR_TOOL_PROGRAM, all);
}

std::unique_ptr<ProgramProcess> ToolLane::start(const std::string& variant,
                                                const std::vector<std::string>& args) const {
    std::vector<std::string> all{"--variant", variant, "--config-dir", dir_};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ProgramProcess>(TOLLRDR_TOOL_PROGRAM, all);
}

std::string ToolLane::readFile(const std::string& name) const {
    // Binary mode keeps line ends as written. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void ToolLane::writeFile(const std::string& name, const std::string& text, bool secret) const {
    sim::writeLaneFile(dir_, name, text, secret);
}

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    // waitpid serves only children; a pidfd becomes readable at the end of any process.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means the process is already gone, which counts as ended.
    if (pidfd < 0) return errno == ESRCH;
    pollfd fd{pidfd, POLLIN, 0};
    const bool ended = ::poll(&fd, 1, static_cast<int>(timeout.count())) == 1;
    ::close(pidfd);
    return ended;
}

SimProgram::SimProgram(const std::vector<std::string>& options) {
    char dir[] = "/tmp/tollrdr-simprog-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--ini-dir", dir_, "--background", "--pid-file", dir_ + "/sim.pid",
                             "--control", dir_ + "/ctl"});
    // Returns when the launching process has ended and its output is closed. The simulator that
    // stays behind is known only by its pid file.
    const ProgramRun started = runProgram(TOLLRDR_SIM_PROGRAM, args);
    if (started.status != 0) {
        error_ = started.err;
        return;
    }
    std::ifstream pidFile(dir_ + "/sim.pid");
    // If no number can be read, pid_ is not positive and running() stays false.
    pidFile >> pid_;
}

SimProgram::~SimProgram() {
    if (pid_ > 0) {
        control("quit");
        // The simulator gets five seconds to act on "quit" before it is killed; its directory goes
        // only afterwards, as the socket and pid file live there.
        if (!waitForExit(pid_, std::chrono::seconds(5))) ::kill(pid_, SIGKILL);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string SimProgram::control(const std::string& line) const {
    // Each command opens its own connection, so calls share no state.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir_ + "/ctl").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    const std::string text = line + "\n";
    std::string reply;
    if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        // The reply line, within a deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char c = 0;
        // Reads byte by byte up to the newline. The 100 ms polls let the deadline be checked
        // again; at the deadline or a closed connection, the part received so far is returned.
        while (c != '\n' && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            if (::read(fd, &c, 1) != 1) break;
            if (c != '\n') reply += c;
        }
    }
    ::close(fd);
    return reply;
}

// "a\n\nb\n" gives "a", "" and "b": inner empty lines count, the final line end adds none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

namespace {

// at_ is the single cursor; each method starts there and leaves it just past what it took. The
// text is held by reference and must outlive the reader.
class JsonReader {
public:
    explicit JsonReader(const std::string& t) : t_(t) {}
    JsonValue document() {
        JsonValue v = value();
        space();
        // Only white space may follow the value: "{} x" fails at position 3.
        if (at_ != t_.size()) fail();
        return v;
    }

private:
    [[noreturn]] void fail() const {
        throw std::runtime_error("bad JSON at " + std::to_string(at_) + ": " + t_);
    }
    void space() {
        while (at_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[at_]))) ++at_;
    }
    // Leading white space is skipped even when the character does not match.
    bool eat(char c) {
        space();
        if (at_ < t_.size() && t_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    std::string str() {
        if (!eat('"')) fail();
        std::string out;
        while (at_ < t_.size() && t_[at_] != '"') {
            char c = t_[at_++];
            if (c == '\\') {
                if (at_ >= t_.size()) fail();
                char e = t_[at_++];
                if (e == 'n')
                    c = '\n';
                else if (e == 't')
                    c = '\t';
                else if (e == 'r')
                    c = '\r';
                else if (e == 'u') {
                    if (at_ + 4 > t_.size()) fail();
                    c = static_cast<char>(std::stoi(t_.substr(at_, 4), nullptr, 16));
                    at_ += 4;
                } else
                    c = e;
            }
            out += c;
        }
        if (!eat('"')) fail();
        return out;
    }
    JsonValue value() {
        space();
        JsonValue v;
        if (at_ >= t_.size()) fail();
        const char c = t_[at_];
        if (c == '{') {
            ++at_;
            v.kind = JsonValue::Kind::Object;
            // The empty object needs its own exit because the loop demands a name. For the same
            // reason a comma before the closing brace fails.
            if (eat('}')) return v;
            do {
                std::string name = str();
                if (!eat(':')) fail();
                // When a name occurs twice, the later value wins.
                v.fields[name] = value();
            } while (eat(','));
            if (!eat('}')) fail();
        } else if (c == '[') {
            ++at_;
            v.kind = JsonValue::Kind::Array;
            if (eat(']')) return v;
            do v.items.push_back(value());
            while (eat(','));
            if (!eat(']')) fail();
        } else if (c == '"') {
            v.kind = JsonValue::Kind::String;
            v.string = str();
        } else if (t_.compare(at_, 4, "true") == 0 || t_.compare(at_, 5, "false") == 0) {
            v.kind = JsonValue::Kind::Bool;
            v.boolean = t_[at_] == 't';
            at_ += v.boolean ? 4 : 5;
        } else if (t_.compare(at_, 4, "null") == 0) {
            at_ += 4;
        } else {
            size_t used = 0;
            v.kind = JsonValue::Kind::Number;
            // stod stops at the first character outside the number and reports the length: "12,3]"
            // gives 12 and moves the cursor by 2.
            v.number = std::stod(t_.substr(at_), &used);
            at_ += used;
        }
        return v;
    }
    const std::string& t_;
    size_t at_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
    // A missing name, or a value that is no object, yields this shared Null, so chained lookups
    // such as v["a"]["b"] need no checks between them.
    static const JsonValue kNull;
    auto it = fields.find(name);
    return it == fields.end() ? kNull : it->second;
}

JsonValue parseJson(const std::string& text) { return JsonReader(text).document(); }

}  // namespace tollrdr::tooltest

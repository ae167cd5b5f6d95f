// tollrdr-sim: runs the reader simulator on a new pty for lane developers
// and test runners. main() wires the options to the simulator, then runs an
// event loop on its own thread: signals, control commands from standard
// input and from the control socket. The simulator serves the line on its
// thread; the session log and scripted faults run there too, from the
// record observer. "tollrdr-sim ctl ..." is the control client instead
// (control_client.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "control_client.h"
#include "instance_files.h"
#include "replay_setup.h"
#include "scenario.h"
#include "session_log.h"
#include "sim_options.h"
#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/cpc_card.h"
#include "tollrdr_sim/lane_files.h"
#include "tollrdr_sim/random_seed.h"
#include "tollrdr_sim/reader_model.h"
#include "tollrdr_sim/simulator.h"

namespace {

using namespace tollrdr::sim;

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Lines arriving on one descriptor (standard input or a control client).
struct LineSource {
    Fd fd;
    std::string pending;
    bool replyToStdout = false;
};

// Writes a whole text to a descriptor, ignoring a peer that went away.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            if (::write(fd, text.data() + done, text.size() - done) <= 0) return;
            done = text.size();
            return;
        }
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The socket is made for its owner only: whoever may connect controls the
// reader and reads its cards. A stale socket was removed when it was claimed.
Fd listenOn(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("control socket path too long");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const mode_t oldMask = ::umask(077);
    const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::umask(oldMask);
    if (bound != 0 || ::listen(fd.get(), 4) != 0) {
        throw std::runtime_error("cannot listen on " + path + ": " +
                                 std::strerror(bound != 0 ? err : errno));
    }
    return fd;
}

// Counts requests for the faults that come after the n-th one.
void installObserver(Simulator& sim, app::SessionLog& log, const app::FaultSpec* faults) {
    auto requests = std::make_shared<std::atomic<int>>(0);
    const int resetAfter = faults ? faults->resetAfter : 0;
    const int silentAfter = faults ? faults->silentAfter : 0;
    sim.setRecordObserver(
        [&sim, &log, requests, resetAfter, silentAfter](RecordDirection dir, const Bytes& record) {
            log.onRecord(dir, record);
            if (dir != RecordDirection::Request) return;
            const int n = ++*requests;
            if (n == resetAfter) {
                log.event("fault: reset request after request " + std::to_string(n));
                sim.sendResetRequest();
            }
            if (n == silentAfter) {
                log.event("fault: silent after request " + std::to_string(n));
                sim.setSilent(true);
            }
        });
}

void writeLaneFiles(const app::ProgramOptions& o, Simulator& sim, const app::World* world,
                    app::InstanceFiles& files) {
    files.writeLaneFile(*o.iniDir, "tolvcomm.ini", app::configurationText(o, sim.deviceName()),
                        false, o.force);
    if (!o.writeKeys) return;
    std::optional<std::pair<Key16, Key16>> keys;
    if (world != nullptr) {
        keys = world->laneKeys();
    } else if (o.card == "cpc") {
        keys = std::make_pair(kSimCpcStartUpKey, kSimCpcRootKey);
    }
    if (!keys)
        throw std::runtime_error(
            "--write-keys: this reader has no PSAM (use --card cpc or a scenario with [psam])");
    files.writeLaneFile(*o.iniDir, "cpckeys.ini", keyFileText(keys->first, keys->second), true,
                        o.force);
}

// Takes every claim before anything is written, so that a refused start
// changes nothing of the simulator that holds them.
// What was taken over from a simulator that did not end is said on standard
// error (through the parent with --background, readyFd >= 0).
void claimFiles(const app::ProgramOptions& o, app::InstanceFiles& files, int readyFd) {
    if (o.iniDir) {
        std::string note;
        files.claimIniDirectory(*o.iniDir, note);
        if (!note.empty() && readyFd >= 0) writeAll(readyFd, "note " + note + "\n");
        if (!note.empty() && readyFd < 0)
            std::fprintf(stderr, "tollrdr-sim: note: %s\n", note.c_str());
    }
    if (o.pidFile) files.claimPidFile(*o.pidFile);
    if (o.control) files.claimSocket(*o.control);
}

// Takes the complete lines of a source and runs them; false at end of input.
bool serveLines(LineSource& src, app::Controller& ctl) {
    char buf[512];
    const ssize_t n = ::read(src.fd.get(), buf, sizeof buf);
    if (n <= 0) return false;
    src.pending.append(buf, static_cast<size_t>(n));
    if (src.pending.size() > 4096 && src.pending.find('\n') == std::string::npos) {
        src.pending.clear();  // no command is that long
    }
    size_t nl;
    while ((nl = src.pending.find('\n')) != std::string::npos) {
        const std::string line = src.pending.substr(0, nl);
        src.pending.erase(0, nl + 1);
        const std::string reply = ctl.execute(line);
        if (reply.empty()) continue;
        if (src.replyToStdout) {
            std::printf("%s\n", reply.c_str());
            std::fflush(stdout);
        } else {
            writeAll(src.fd.get(), reply + "\n");
        }
        if (ctl.quitRequested()) return true;
    }
    return true;
}

// Serves signals, standard input and the control socket until asked to stop.
void eventLoop(int signalFd, const app::ProgramOptions& o, std::optional<Fd>& listener,
               app::Controller& ctl) {
    std::optional<LineSource> input;
    if (!o.background) {
        input.emplace();
        input->fd = Fd(::dup(STDIN_FILENO));
        input->replyToStdout = true;
    }
    std::vector<std::unique_ptr<LineSource>> clients;
    while (!ctl.quitRequested()) {
        std::vector<pollfd> fds{{signalFd, POLLIN, 0}};
        if (input) fds.push_back({input->fd.get(), POLLIN, 0});
        if (listener) fds.push_back({listener->get(), POLLIN, 0});
        for (auto& c : clients) fds.push_back({c->fd.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        size_t at = 0;
        if (fds[at++].revents & POLLIN) return;
        if (input && (fds[at++].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!serveLines(*input, ctl)) {
                if (o.exitOnEof) return;
                input.reset();
            }
        }
        if (listener && (fds[at++].revents & POLLIN)) {
            const int c = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                clients.push_back(std::make_unique<LineSource>());
                clients.back()->fd = Fd(c);
            }
        }
        for (size_t i = 0; i < clients.size() && at < fds.size(); ++at) {
            if ((fds[at].revents & (POLLIN | POLLHUP | POLLERR)) && !serveLines(*clients[i], ctl)) {
                clients.erase(clients.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
    }
}

int run(const app::ProgramOptions& o, int readyFd) {
    // Blocked before the simulator's thread starts, so that only signalfd
    // sees them; each ends the event loop, and the program cleans up.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The controlling terminal hangs up when the pty closes at exit.
    if (o.controllingTerminal) {
        ::signal(SIGHUP, SIG_IGN);
    } else {
        sigaddset(&stopSignals, SIGHUP);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader of the output that went away must not end the simulator
    // before it has cleaned up.
    ::signal(SIGPIPE, SIG_IGN);
    Fd signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (signalFd.get() < 0)
        throw std::runtime_error("signalfd: " + std::string(std::strerror(errno)));

    // Before any card exists: the cards draw their generators' seeds.
    if (o.seed) seedRandomChoices(*o.seed);
    std::optional<app::World> world;
    if (o.scenario) world.emplace(app::loadScenario(*o.scenario));

    // Outlives the simulator: its files go after the pty has closed.
    app::InstanceFiles files;
    claimFiles(o, files, readyFd);

    SimulatorOptions simOptions;
    simOptions.controllingTerminal = o.controllingTerminal;
    simOptions.captureBytes = false;  // nobody reads them here; keeps memory flat
    simOptions.activeHandshake = o.activeHandshake;
    if (o.pace) simOptions.line.baud = o.baud;
    if (o.seed) simOptions.line.seed = *o.seed;
    Simulator sim(simOptions);
    if (world) {
        world->install(sim);
    } else {
        findCardKind(o.card)->install(sim.model());
    }
    // The command line wins over the scenario.
    if (o.readerVersion) sim.model().setSoftwareVersion(*o.readerVersion);
    if (o.readerBaud != 0) sim.setReaderBaud(o.readerBaud);

    app::SessionLog log({o.watch, o.log, o.record, o.watchFile}, stdout);
    installObserver(sim, log, world ? &world->faults() : nullptr);
    const auto replay = app::startReplay(o, world ? &*world : nullptr, sim, log);
    app::Controller ctl(sim, world ? &*world : nullptr, log);
    ctl.announceField();
    sim.start();
    if (o.iniDir) writeLaneFiles(o, sim, world ? &*world : nullptr, files);
    std::optional<Fd> listener;
    if (o.control) {
        listener.emplace(listenOn(*o.control));
        files.removeAtExit(*o.control);
    }

    // The first line of the output, before anything --watch shows.
    std::string ready = "ready " + sim.devicePath();
    if (o.control) ready += " control " + *o.control;
    log.begin([&] {
        if (readyFd >= 0) {
            writeAll(readyFd, ready + "\n");
            ::close(readyFd);
        } else {
            std::printf("%s\n", ready.c_str());
            std::fflush(stdout);
        }
    });
    eventLoop(signalFd.get(), o, listener, ctl);
    sim.stop();
    return 0;
}

// --background: the parent waits until the child has its pty and files
// ready, prints the device path and exits; the child goes on alone.
int runInBackground(const app::ProgramOptions& o) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::setsid();
        const int devNull = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(devNull, fd);
        if (devNull > 2) ::close(devNull);
        try {
            _exit(run(o, pipeFds[1]));
        } catch (const std::exception& e) {
            writeAll(pipeFds[1], std::string("error ") + e.what() + "\n");
            _exit(1);
        }
    }
    ::close(pipeFds[1]);
    std::string line;
    for (;;) {
        line.clear();
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
        if (line.rfind("note ", 0) != 0) break;
        std::fprintf(stderr, "tollrdr-sim: note: %s\n", line.substr(5).c_str());
    }
    ::close(pipeFds[0]);
    if (line.rfind("ready ", 0) == 0) {
        std::printf("%s\n", line.c_str());
        return 0;
    }
    ::waitpid(pid, nullptr, 0);
    std::fprintf(
        stderr, "tollrdr-sim: %s\n",
        line.empty() ? "the simulator stopped before it was ready" : line.substr(6).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) {
        return app::runControlClient(std::vector<std::string>(argv + 2, argv + argc), stdout,
                                     stderr);
    }
    const app::ParseResult parsed = app::parseOptions(argc, argv);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "tollrdr-sim: %s\n%s", parsed.error.c_str(),
                     app::usage(argv[0]).c_str());
        return 2;
    }
    if (parsed.options.help) {
        std::fputs(app::usage(argv[0]).c_str(), stdout);
        return 0;
    }
    if (parsed.options.showVersion) {
        std::printf("%s\n", app::versionText().c_str());
        return 0;
    }
    try {
        if (parsed.options.background) return runInBackground(parsed.options);
        return run(parsed.options, -1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tollrdr-sim: %s\n", e.what());
        return 1;
    }
}

// tollrdr-sim: runs the reader simulator on a new pty for lane developers
// and test runners. main() only wires the options to the simulator; it waits
// for a signal (or the end of standard input) on its own thread while the
// simulator serves the line on its thread.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "sim_options.h"
#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/reader_model.h"
#include "tollrdr_sim/simulator.h"

namespace {

using namespace tollrdr::sim;

std::string hexLine(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

void installLog(Simulator& sim) {
    const auto start = Clock::now();
    sim.setRecordObserver([start](RecordDirection dir, const Bytes& record) {
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        const std::string line = hexLine(record);
        std::printf("%10.3f %s %s\n", t, dir == RecordDirection::Request ? "req " : "resp",
                    line.c_str());
        std::fflush(stdout);
    });
}

bool writeConfiguration(const app::ProgramOptions& o, const std::string& deviceName) {
    const std::string path = *o.iniDir + "/tolvcomm.ini";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << app::configurationText(o, deviceName);
    out.close();
    if (!out) {
        std::fprintf(stderr, "tollrdr-sim: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// Blocks until SIGINT/SIGTERM, or end of standard input when asked.
void waitForEnd(int signalFd, bool watchStdin) {
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, watchStdin ? 2 : 1, -1) < 0) continue;
        if (fds[0].revents & POLLIN) return;
        if (watchStdin && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
        }
    }
}

int run(const app::ProgramOptions& o) {
    // Blocked before the simulator's thread starts, so that only signalfd
    // sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("tollrdr-sim: signalfd");
        return 1;
    }
    // The controlling terminal hangs up when the pty closes at exit.
    if (o.controllingTerminal) ::signal(SIGHUP, SIG_IGN);

    SimulatorOptions simOptions;
    simOptions.controllingTerminal = o.controllingTerminal;
    simOptions.captureBytes = false;  // nobody reads them here; keeps memory flat
    simOptions.activeHandshake = o.activeHandshake;
    if (o.pace) simOptions.line.baud = o.baud;
    Simulator sim(simOptions);
    if (o.version) sim.model().setSoftwareVersion(*o.version);
    findCardKind(o.card)->install(sim.model());
    if (o.log) installLog(sim);
    sim.start();

    if (o.iniDir && !writeConfiguration(o, sim.deviceName())) return 1;
    std::printf("%s\n", sim.devicePath().c_str());
    std::fflush(stdout);

    waitForEnd(signalFd, o.exitOnEof);
    sim.stop();
    ::close(signalFd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
    try {
        return run(parsed.options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tollrdr-sim: %s\n", e.what());
        return 1;
    }
}

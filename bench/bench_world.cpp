// The benchmarks' simulated readers and cards (see bench_world.h).
#include "bench_world.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/reader_model.h"

namespace tollrdr::bench {

// The request code is ignored, so each open gets the same serial number.
sim::OpenAnswer FixedCard::openAnswer(uint8_t) {
    sim::OpenAnswer a;
    a.returnCode = 0;
    a.serial = {0x12, 0x34, 0x56, 0x78};
    return a;
}

sim::ApduResponse FixedCard::apdu(const Bytes& command) {
    // The short APDU is matched before the handler is consulted, so a handler can neither change
    // nor slow the round-trip answer.
    if (command == kShortApdu) return sim::ApduResponse{kShortAnswerData, 0x90, 0x00};
    if (large_) {
        // An empty optional means the handler declines the command, which then gets 6D00, the ISO
        // 7816 status for an unsupported instruction.
        if (auto r = large_(command)) return *r;
    }
    return sim::ApduResponse::status(0x6D00);
}

sim::ApduResponse FixedSam::apdu(const Bytes& command) {
    if (command == kShortApdu) return sim::ApduResponse{kShortAnswerData, 0x90, 0x00};
    return sim::ApduResponse::status(0x6D00);
}

// A caller that passes a card can keep its own shared pointer to it, for example to set the large
// handler. With no card given, a plain FixedCard is made.
std::unique_ptr<sim::Simulator> makeExchangeSim(bool captureBytes,
                                                std::shared_ptr<FixedCard> card) {
    sim::SimulatorOptions options;
    options.captureBytes = captureBytes;
    auto s = std::make_unique<sim::Simulator>(options);
    s->model().insertCard(card ? std::move(card) : std::make_shared<FixedCard>());
    s->model().insertSam(0, std::make_shared<FixedSam>());
    // Card and SAM are inserted before the start, so no host can meet an empty reader.
    s->start();
    return s;
}

std::shared_ptr<sim::CpcCard> CpcWorld::install(sim::Simulator& s) {
    Bytes identity(30);
    // The identity is a recognisable run of bytes, 0x30 up to 0x4D for the 30 positions.
    for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<uint8_t>(0x30 + i);
    // Card and PSAM get the same root key; changing it on one side alone would leave the two with
    // different keys.
    auto card = std::make_shared<sim::CpcCard>(identity, kRootKey);
    s.model().insertCard(card);
    // The CPC functions use SAM slot 2 unless configured otherwise: socket
    // 1 on the wire.
    s.model().insertSam(1, std::make_shared<sim::Psam>(kStartUpKey, kRootKey));
    return card;
}

void installM1Card(sim::Simulator& s) {
    s.model().insertCard(std::make_shared<sim::M1Card>(sim::M1Card::Size::k4K));
}

namespace {

// Reads one byte at a time so that nothing after the newline is consumed. The time-out applies to
// each byte, not to the line. On false, line holds whatever arrived before the time-out, end of
// pipe or error.
bool readLine(int fd, std::string& line, int timeoutMs) {
    line.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

// Runs in the forked child and leaves only through _exit, which skips the exit handlers and the
// stdio buffers inherited from the parent; a normal exit could print the parent's pending output
// twice.
[[noreturn]] void serveInChild(int count, int report, int control) {
    std::vector<std::unique_ptr<sim::Simulator>> sims;
    try {
        for (int i = 0; i < count; ++i) sims.push_back(makeExchangeSim());
    } catch (const std::exception& e) {
        // The prefix lets the parent tell a failure from a device name, and the rest of the line
        // becomes part of its exception text.
        std::string msg = std::string("ERROR ") + e.what() + "\n";
        (void)!write(report, msg.data(), msg.size());
        _exit(1);
    }
    std::string names;
    // Names are sent only once all simulators have started, so the parent never sees a name from a
    // set that failed halfway.
    for (auto& s : sims) names += s->deviceName() + "\n";
    names += "END\n";
    (void)!write(report, names.data(), names.size());
    close(report);
    char c;
    while (read(control, &c, 1) > 0 || errno == EINTR) {
    }
    // _exit runs no destructors, so the simulators are destroyed explicitly first.
    sims.clear();
    _exit(0);
}

}  // namespace

SimHost::SimHost(int count) {
    int reportPipe[2];
    int controlPipe[2];
    if (pipe(reportPipe) != 0 || pipe(controlPipe) != 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    // Taken before the fork so that the child can compare it with getppid().
    pid_t parent = getpid();
    child_ = fork();
    if (child_ < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (child_ == 0) {
        // The kernel sends this signal only for a death that happens after the call. The check
        // below covers a parent that died earlier, since the child then has a different parent.
        // The signal is tied to the thread that forked, so that thread has to outlive the host.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(reportPipe[0]);
        // While the child held its own copy of this write end, its read on the control pipe could
        // never see end of file.
        close(controlPipe[1]);
        serveInChild(count, reportPipe[1], controlPipe[0]);
    }
    // With the parent's copy closed, a child that dies early shows up as end of file at once
    // instead of after the ten-second wait.
    close(reportPipe[1]);
    close(controlPipe[0]);
    control_ = controlPipe[1];
    std::string line;
    while (readLine(reportPipe[0], line, 10000)) {
        if (line == "END") break;
        if (line.rfind("ERROR ", 0) == 0) break;
        names_.push_back(line);
    }
    close(reportPipe[0]);
    if (line != "END" || static_cast<int>(names_.size()) != count) {
        // A throwing constructor gets no destructor call, so the pipe end and the child are
        // cleaned up here. The child is killed rather than asked to stop, as it may be stuck while
        // starting.
        close(control_);
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        control_ = -1;
        child_ = -1;
        throw std::runtime_error("the simulator host did not start: " + line);
    }
}

SimHost::~SimHost() {
    // Closing has to come before waiting: the child stops on end of file, and waiting first would
    // block for good.
    if (control_ >= 0) close(control_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
}

}  // namespace tollrdr::bench

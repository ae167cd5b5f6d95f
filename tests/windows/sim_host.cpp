// tollrdr-wine-host: the reader simulator for the Windows suite.
//
// The Windows test programs run under wine and cannot call the simulator's
// C++ interface, so this Linux program holds the simulators and offers that
// interface over a loopback TCP socket, one text line per command and one
// line per answer. Each simulator serves a pty that the wine prefix sees as a
// COM port: "start 3" links $WINEPREFIX/dosdevices/com3 to the new pty.
//
// Every pty is first made the controlling terminal of a small keeper
// process of its own (a new session): wineserver opens serial devices as a
// session leader and would otherwise take the pty as its terminal and be
// hung up when the simulator closes it.
//
//   tollrdr-wine-host --prefix DIR --port-file FILE
//
// Commands (N is the COM number; answers begin with "OK" or "ERR"):
//   start N [card]        new simulator on a fresh pty, card kind (none)
//   stop N                stops it
//   unplug N              stops it and takes the COM name away (an unplugged
//                         adapter: the pty closes, the name is gone until the
//                         next start)
//   stall N 0|1           the line stops taking bytes from the host (the pty
//                         suspends its output, as a device whose buffer no
//                         longer drains) / takes them again
//   card N kind           puts a registered card kind in the field
//   clear N               forgets the records so far
//   records N             OK count hex hex ...
//   wait N count ms       as records, once count records arrived (ERR on time-out)
//   linkup N ms           OK 1 when the reader's link is up within ms, OK 0 if not
//   silent N 0|1          the reader stops answering / answers again
//   rc N code rc times    the next requests with that code get that return code
//   respond N prefix resp times   requests beginning with prefix get resp
//   version N text        the reader's software version
//   readerbaud N baud     the reader listens at that line speed only (0: any)
//   watchspeed N          starts noting the line speed the host sets on the pty
//   speeds N              OK baud baud ...: the speeds noted, each change once
//   leds N                OK red green blue (0 off, 1 on, 2 flashing)
//   beeps N               OK count
//   rfresets N            OK count
//   cardmode N            OK mode sec1stSam, or OK none
//   tuning N              OK hex, or OK none
//   m1block N block       OK hex of the block
//   m1setblock N block hex
//   m1keys N sector keyAhex keyBhex
//   net N raw|rfc2217     Debian's ser2net in front of the pty, on a free
//                         port of 127.0.0.1: OK port
//   netstop N / netstart N   ends that ser2net / starts it again (same port)
//   quit                  ends the program
//
// Threads: the main thread serves one connection at a time; each simulator
// runs its own thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hex_text.h"
#include "ser2net_server.h"
#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/line_speed.h"
#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/reader_model.h"
#include "tollrdr_sim/simulator.h"

namespace {

using tollrdr::sim::Bytes;
using tollrdr::sim::Simulator;

std::string toHex(const Bytes& bytes) { return tollrdr::testsupport::hexText(bytes); }

Bytes fromHex(const std::string& text) { return tollrdr::testsupport::hexBytes(text); }

// A rule of the "respond" command.
struct Rule {
    Bytes prefix;
    Bytes response;
    int times;
};

// One simulator, its pty's keeper and its scripted answers.
// Notes every change of the line speed the host (wine, for the Windows
// program) sets on a pty: it reads the pty's termios, which both sides
// share, every millisecond on a thread of its own.
class SpeedWatch {
public:
    explicit SpeedWatch(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
          thread_([this] { run(); }) {}
    ~SpeedWatch() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    std::vector<uint32_t> speeds() {
        std::lock_guard<std::mutex> lock(m_);
        return speeds_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_);
        while (!stop_) {
            termios tio;
            if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
                const auto baud = tollrdr::sim::baudOfSpeedCode(cfgetospeed(&tio));
                if (baud && (speeds_.empty() || speeds_.back() != *baud)) speeds_.push_back(*baud);
            }
            cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop_; });
        }
    }

    int fd_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<uint32_t> speeds_;
    std::thread thread_;
};

struct Reader {
    std::unique_ptr<Simulator> sim;
    pid_t keeper = -1;
    std::mutex rulesLock;
    std::deque<Rule> rules;
    std::unique_ptr<SpeedWatch> watch;
    std::unique_ptr<tollrdr::itest::Ser2net> server;  // a device server in front

    // The pty closes before its keeper goes, so the hang-up reaches only the
    // keeper's session.
    ~Reader() {
        watch.reset();
        server.reset();
        sim.reset();
        stopKeeper();
    }

    void stopKeeper() {
        if (keeper > 0) {
            kill(keeper, SIGKILL);
            waitpid(keeper, nullptr, 0);
            keeper = -1;
        }
    }
};

// Makes the pty the controlling terminal of a child in a session of its own;
// the child lives until it is killed or the pty hangs up.
pid_t startKeeper(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the host
        setsid();
        int fd = open(path.c_str(), O_RDWR);
        if (fd >= 0) ioctl(fd, TIOCSCTTY, 0);
        char ok = fd >= 0 ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        close(ready[1]);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = '0';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    return pid;
}

class Host {
public:
    explicit Host(std::string prefix) : prefix_(std::move(prefix)) {}

    std::string handle(const std::string& line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "quit") {
            quit_ = true;
            return "OK";
        }
        int n = -1;
        in >> n;
        if (cmd == "start") return start(n, in);
        auto found = readers_.find(n);
        if (found == readers_.end() || !found->second->sim)
            return "ERR no simulator " + std::to_string(n);
        Reader& r = *found->second;
        Simulator& sim = *r.sim;
        tollrdr::sim::ReaderModel& model = sim.model();
        if (cmd == "stop") {
            readers_.erase(found);
            return "OK";
        }
        if (cmd == "unplug") {
            readers_.erase(found);
            unlink(comLink(n).c_str());
            return "OK";
        }
        if (cmd == "stall") {
            int on = 0;
            in >> on;
            const int fd = open(sim.devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) return "ERR cannot open the pty";
            const int rc = tcflow(fd, on != 0 ? TCOOFF : TCOON);
            close(fd);
            return rc == 0 ? "OK" : "ERR tcflow";
        }
        if (cmd == "card") {
            std::string kind;
            in >> kind;
            const auto* k = tollrdr::sim::findCardKind(kind);
            if (!k) return "ERR unknown card kind";
            k->install(model);
            return "OK";
        }
        if (cmd == "clear") {
            sim.clearRecords();
            return "OK";
        }
        if (cmd == "records") return recordsLine(sim.records());
        if (cmd == "wait") {
            size_t count = 0;
            int ms = 0;
            in >> count >> ms;
            auto got = sim.waitForRecords(count, std::chrono::milliseconds(ms));
            if (!got) return "ERR timeout " + recordsLine(sim.records()).substr(3);
            return recordsLine(*got);
        }
        if (cmd == "linkup") {
            int ms = 0;
            in >> ms;
            return sim.waitLinkUp(std::chrono::milliseconds(ms)) ? "OK 1" : "OK 0";
        }
        if (cmd == "silent") {
            int on = 0;
            in >> on;
            sim.setSilent(on != 0);
            return "OK";
        }
        if (cmd == "rc") {
            int code = 0, rc = 0, times = 0;
            in >> std::hex >> code >> rc >> std::dec >> times;
            sim.overrideReturnCode(static_cast<uint8_t>(code), static_cast<uint8_t>(rc), times);
            return "OK";
        }
        if (cmd == "respond") {
            std::string prefix, response;
            int times = 1;
            in >> prefix >> response >> times;
            std::lock_guard<std::mutex> lock(r.rulesLock);
            r.rules.push_back(Rule{fromHex(prefix), fromHex(response), times});
            return "OK";
        }
        if (cmd == "version") {
            std::string text;
            in >> text;
            model.setSoftwareVersion(text);
            return "OK";
        }
        if (cmd == "watchspeed") {
            r.watch = std::make_unique<SpeedWatch>(sim.devicePath());
            return "OK";
        }
        if (cmd == "speeds") {
            if (!r.watch) return "ERR not watching";
            std::string out = "OK";
            for (uint32_t baud : r.watch->speeds()) out += " " + std::to_string(baud);
            return out;
        }
        if (cmd == "readerbaud") {
            uint32_t baud = 0;
            in >> baud;
            sim.setReaderBaud(baud);  // a rate that is no line speed throws: ERR
            return "OK";
        }
        if (cmd == "leds") {
            using tollrdr::sim::Led;
            std::ostringstream out;
            out << "OK " << static_cast<int>(model.led(Led::Red)) << ' '
                << static_cast<int>(model.led(Led::Green)) << ' '
                << static_cast<int>(model.led(Led::Blue));
            return out.str();
        }
        if (cmd == "beeps") return "OK " + std::to_string(model.beepCount());
        if (cmd == "rfresets") return "OK " + std::to_string(model.rfResetCount());
        if (cmd == "cardmode") {
            auto mode = model.cardMode();
            if (!mode) return "OK none";
            return "OK " + std::to_string(mode->mode) + " " + std::to_string(mode->sec1stSam);
        }
        if (cmd == "tuning") {
            auto rec = model.tuningRecord();
            return rec ? "OK " + toHex(*rec) : "OK none";
        }
        if (cmd == "m1block" || cmd == "m1setblock" || cmd == "m1keys") return m1(cmd, model, in);
        if (cmd == "net") {
            std::string kind;
            in >> kind;
            using Ser2net = tollrdr::itest::Ser2net;
            r.server = std::make_unique<Ser2net>(
                prefix_ + "/", sim.devicePath(),
                kind == "raw" ? Ser2net::Kind::Raw : Ser2net::Kind::Rfc2217);
            const std::string error = r.server->start();
            return error.empty() ? "OK " + std::to_string(r.server->port()) : "ERR " + error;
        }
        if (cmd == "netstop" || cmd == "netstart") {
            if (!r.server) return "ERR no ser2net for " + std::to_string(n);
            if (cmd == "netstop") {
                r.server->stop();
                return "OK";
            }
            const std::string error = r.server->start();
            return error.empty() ? "OK" : "ERR " + error;
        }
        return "ERR unknown command";
    }

    bool quit() const { return quit_; }

private:
    std::string start(int n, std::istringstream& in) {
        if (n < 1 || n > 255) return "ERR bad port number";
        std::string kind = "none";
        in >> kind;
        readers_.erase(n);
        auto reader = std::make_unique<Reader>();
        reader->sim = std::make_unique<Simulator>();
        Reader* raw = reader.get();
        reader->sim->setHandler([raw](const Bytes& request) -> std::optional<Bytes> {
            std::lock_guard<std::mutex> lock(raw->rulesLock);
            for (auto it = raw->rules.begin(); it != raw->rules.end(); ++it) {
                if (request.size() < it->prefix.size() ||
                    !std::equal(it->prefix.begin(), it->prefix.end(), request.begin())) {
                    continue;
                }
                Bytes response = it->response;
                if (--it->times <= 0) raw->rules.erase(it);
                return response;
            }
            return std::nullopt;
        });
        const auto* k = tollrdr::sim::findCardKind(kind);
        if (!k) return "ERR unknown card kind";
        try {
            reader->sim->start();
        } catch (const std::exception& e) {
            return std::string("ERR ") + e.what();
        }
        k->install(reader->sim->model());
        const std::string path = reader->sim->devicePath();
        reader->keeper = startKeeper(path);
        const std::string link = comLink(n);
        unlink(link.c_str());
        if (symlink(path.c_str(), link.c_str()) != 0) return "ERR cannot link " + link;
        readers_[n] = std::move(reader);
        return "OK " + path;
    }

    std::string comLink(int n) const { return prefix_ + "/dosdevices/com" + std::to_string(n); }

    std::string m1(const std::string& cmd, tollrdr::sim::ReaderModel& model,
                   std::istringstream& in) {
        auto card = std::dynamic_pointer_cast<tollrdr::sim::M1Card>(model.card());
        if (!card) return "ERR no M1 card in the field";
        int block = 0;
        in >> block;
        if (cmd == "m1block") {
            auto data = card->block(block);
            return "OK " + toHex(Bytes(data.begin(), data.end()));
        }
        if (cmd == "m1setblock") {
            std::string hex;
            in >> hex;
            Bytes bytes = fromHex(hex);
            tollrdr::sim::M1Card::Block data{};
            std::copy_n(bytes.begin(), std::min(bytes.size(), data.size()), data.begin());
            card->setBlock(block, data);
            return "OK";
        }
        std::string a, b;  // m1keys: "block" is the sector
        in >> a >> b;
        Bytes ka = fromHex(a), kb = fromHex(b);
        tollrdr::sim::M1Card::Key keyA{}, keyB{};
        std::copy_n(ka.begin(), std::min(ka.size(), keyA.size()), keyA.begin());
        std::copy_n(kb.begin(), std::min(kb.size(), keyB.size()), keyB.begin());
        card->setSectorKeys(block, keyA, keyB);
        return "OK";
    }

    static std::string recordsLine(const std::vector<tollrdr::sim::Record>& records) {
        std::string out = "OK " + std::to_string(records.size());
        for (const auto& r : records) out += " " + toHex(r.bytes);
        return out;
    }

    std::string prefix_;
    std::map<int, std::unique_ptr<Reader>> readers_;
    bool quit_ = false;
};

bool readLine(int fd, std::string& buffered, std::string& line) {
    for (;;) {
        size_t nl = buffered.find('\n');
        if (nl != std::string::npos) {
            line = buffered.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            buffered.erase(0, nl + 1);
            return true;
        }
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffered.append(chunk, static_cast<size_t>(n));
    }
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string prefix, portFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--prefix") == 0) prefix = argv[i + 1];
        if (std::strcmp(argv[i], "--port-file") == 0) portFile = argv[i + 1];
    }
    if (prefix.empty() || portFile.empty()) {
        std::fprintf(stderr, "usage: %s --prefix WINEPREFIX --port-file FILE\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("tollrdr-wine-host: socket");
        return 1;
    }
    {
        const std::string tmp = portFile + ".tmp";
        std::ofstream(tmp) << ntohs(addr.sin_port) << "\n";
        rename(tmp.c_str(), portFile.c_str());
    }
    Host host(prefix);
    while (!host.quit()) {
        int conn = accept(listener, nullptr, nullptr);
        if (conn < 0) continue;
        std::string buffered, line;
        while (!host.quit() && readLine(conn, buffered, line)) {
            std::string answer;
            try {
                answer = host.handle(line);
            } catch (const std::exception& e) {
                answer = std::string("ERR ") + e.what();
            }
            writeAll(conn, answer + "\n");
        }
        close(conn);
    }
    return 0;
}

// tollrdr_bench: what the library adds between lane software and the wire.
//
// Every figure is a ratio against a baseline measured in the same run:
//   roundtrip   JT_CPUCommand / JT_SamCommand against a single-threaded
//               client doing the same exchange with its own framing (floor)
//   line-cpc    a pass-card transaction, and line-m1 an M1 read/write
//               sequence, on a line paced at 115200 and 38400 baud, against
//               the wire time of the bytes that crossed
//   latency     the pass-card transaction through a USB adapter whose latency
//               timer is 16 ms (its default) and 1 ms (low-latency mode)
//   large       a chained 4000-byte response: throughput against the floor
//   many        1, 4, 16, 64 readers exchanging at once against N times one
//   idle        CPU time per wall second with 16 idle readers; memory
//   network     the short APDU and the pass-card transaction through ser2net
//               (raw TCP, RFC 2217) against the same over a pty, paced at
//               115200 baud
//   peer        JT_CPUCommand against SCardTransmit through pcscd, over a pty
//               and over a loopback socket (ser2net, raw TCP, unpaced)
//
// Each group runs in a child process of its own, so that each loads the
// library afresh from its own configuration and nothing one group leaves
// behind (threads, memory) is counted by the next; the parent relays the
// output and sums up. Output: one "figure NAME VALUE TARGET" line per
// figure, "#" lines with the absolute numbers.
//
//   tollrdr_bench [--quick] [--only GROUP[,GROUP...]] [--list]
//
// Threads: the parent is single-threaded; a group's child runs its own
// worker threads and the simulators' threads.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "bench_world.h"
#include "floor_client.h"
#include "library.h"
#include "scratch_dir.h"
#include "ser2net_server.h"
#include "tollrdr_sim/record_text.h"

#if TOLLRDR_BENCH_HAVE_PCSC
#include "pcsc_peer/pcsc_client.h"
#include "pcsc_peer/pcsc_stack.h"
#endif

namespace tollrdr::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How much of everything one run does.
struct Plan {
    bool quick = false;
    int warmup = 0;        // exchanges before timing, per series
    int rounds = 0;        // interleaved rounds per series pair
    int perRound = 0;      // exchanges per series per round
    int transactions = 0;  // per line speed
    int largeRounds = 0;
    int largePerRound = 0;
    int manySlices = 0;  // alternating slices per series and reader count
    std::chrono::milliseconds manySlice{0};
    std::chrono::milliseconds idleDuration{0};
};

Plan planFor(bool quick) {
    Plan p;
    p.quick = quick;
    if (quick) {
        p.warmup = 20;
        p.rounds = 4;
        p.perRound = 75;
        p.transactions = 1;
        p.largeRounds = 2;
        p.largePerRound = 10;
        p.manySlices = 1;
        p.manySlice = 200ms;
        p.idleDuration = 1000ms;
    } else {
        p.warmup = 300;
        p.rounds = 40;
        p.perRound = 125;
        p.transactions = 8;
        p.largeRounds = 10;
        p.largePerRound = 40;
        p.manySlices = 6;
        p.manySlice = 500ms;
        p.idleDuration = 5000ms;
    }
    return p;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int coreCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// ---- Building blocks ------------------------------------------------------

Bytes withHeader(uint8_t code, uint8_t second, const Bytes& apdu) {
    Bytes r(4 + apdu.size());
    r[0] = code;
    r[1] = second;
    r[2] = static_cast<uint8_t>(apdu.size() >> 8);
    r[3] = static_cast<uint8_t>(apdu.size() & 0xFF);
    std::copy(apdu.begin(), apdu.end(), r.begin() + 4);
    return r;
}

// The handle JT_OpenReader gave for the port; throws when it failed.
int checkedHandle(const std::string& port, int h) {
    if (h <= 0)
        throw std::runtime_error("JT_OpenReader(" + port + ") returned " + std::to_string(h));
    return h;
}

int openReader(Library& lib, const std::string& port) {
    std::string text = port;
    return checkedHandle(port, lib.openReader(0, text.data()));
}

// A short APDU through the library, as lane software sends it.
class LibraryShortApdu {
public:
    LibraryShortApdu(Library& lib, int handle) : lib_(lib), handle_(handle) {
        std::snprintf(command_, sizeof command_, "%s", kShortApduHex);
    }
    bool cpu() {
        int len = 0;
        int rc = lib_.cpuCommand(handle_, command_, 10, reply_, &len);
        return rc == 0 && len == 20 && std::memcmp(reply_, kShortReplyHex, 20) == 0;
    }
    bool sam() {
        int len = 0;
        int rc = lib_.samCommand(handle_, 1, command_, 10, reply_, &len);
        return rc == 0 && len == 20 && std::memcmp(reply_, kShortReplyHex, 20) == 0;
    }

private:
    Library& lib_;
    int handle_;
    char command_[16];
    unsigned char reply_[64] = {};
};

// The same exchange done by the floor client.
class FloorShortApdu {
public:
    explicit FloorShortApdu(FloorClient& floor)
        : floor_(floor),
          cpuRecord_(withHeader(0xA5, 0x00, kShortApdu)),
          samRecord_(withHeader(0xA6, 0x00, kShortApdu)) {}
    bool cpu() { return run(cpuRecord_); }
    bool sam() { return run(samRecord_); }

private:
    bool run(const Bytes& record) {
        if (!floor_.exchange(record.data(), record.size(), response_, 3000ms)) return false;
        return response_.size() == 14 && response_[0] == record[0] && response_[1] == 0 &&
               response_[2] == 0x90 && response_[3] == 0x00;
    }
    FloorClient& floor_;
    Bytes cpuRecord_;
    Bytes samRecord_;
    Bytes response_;
};

// Connects the floor client and opens the reader as the library does, so
// both meet a reader in the same state.
void connectFloor(FloorClient& floor) {
    if (!floor.connect(4000ms)) throw std::runtime_error("the floor client's link did not come up");
    const Bytes openReader{0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes response;
    if (!floor.exchange(openReader.data(), openReader.size(), response, 3000ms) ||
        response.size() < 2 || response[1] != 0)
        throw std::runtime_error("the floor client could not open the reader");
}

// Times one exchange; a successful one adds its time to the samples.
bool timeOne(const std::function<bool()>& exchange, Samples& samples) {
    auto t0 = Clock::now();
    bool ok = exchange();
    auto t1 = Clock::now();
    if (ok) samples.add(micros(t1 - t0));
    return ok;
}

struct Series {
    Series(std::string n, std::function<bool()> e) : name(std::move(n)), exchange(std::move(e)) {}

    std::string name;
    std::function<bool()> exchange;
    Samples samples;
    int errors = 0;
};

void runBlock(Series& s, int n) {
    for (int i = 0; i < n; ++i) {
        if (!timeOne(s.exchange, s.samples)) ++s.errors;
    }
}

// Runs the series in alternating order round by round, so that drift of
// the machine during the run falls on all of them alike.
void interleave(const Plan& plan, std::vector<Series*> series) {
    for (Series* s : series) {
        for (int i = 0; i < plan.warmup; ++i) s->exchange();
    }
    for (int r = 0; r < plan.rounds; ++r) {
        for (size_t i = 0; i < series.size(); ++i) {
            size_t k = r % 2 == 0 ? i : series.size() - 1 - i;
            runBlock(*series[k], plan.perRound);
        }
    }
}

bool reportErrors(const std::vector<Series*>& series) {
    bool clean = true;
    for (Series* s : series) {
        if (s->errors == 0) continue;
        printDetail(s->name + ": " + std::to_string(s->errors) + " exchanges failed");
        clean = false;
    }
    return clean;
}

double ratio(double a, double b) { return b > 0 ? a / b : NAN; }

// "<prefix>_vs_floor", the median against the floor's, and its p99 twin.
void printVsFloor(const std::string& prefix, const Series& lib, const Series& floor) {
    printFigure(prefix + "_vs_floor", ratio(lib.samples.median(), floor.samples.median()),
                Target::atMost(2.0));
    printFigure(prefix + "_p99_vs_floor",
                ratio(lib.samples.percentile(0.99), floor.samples.percentile(0.99)),
                Target::none());
}

// ---- 1. Round trip against the floor --------------------------------------

int runRoundTrip(const Plan& plan) {
    auto libSim = makeExchangeSim();
    auto floorSim = makeExchangeSim();
    Library lib(Variant::M1, {{"COM1", libSim->deviceName(), 115200}});
    int h = openReader(lib, "COM1");
    FloorClient floor(floorSim->devicePath());
    connectFloor(floor);

    LibraryShortApdu libApdu(lib, h);
    FloorShortApdu floorApdu(floor);
    Series libCpu{"JT_CPUCommand", [&] { return libApdu.cpu(); }};
    Series floorCpu{"floor CPU exchange", [&] { return floorApdu.cpu(); }};
    Series libSam{"JT_SamCommand", [&] { return libApdu.sam(); }};
    Series floorSam{"floor SAM exchange", [&] { return floorApdu.sam(); }};
    interleave(plan, {&floorCpu, &libCpu});
    interleave(plan, {&floorSam, &libSam});
    lib.closeReader(h);

    for (Series* s : {&libCpu, &floorCpu, &libSam, &floorSam}) printLatency(s->name, s->samples);
    printVsFloor("cpu_command", libCpu, floorCpu);
    printVsFloor("sam_command", libSam, floorSam);
    return reportErrors({&libCpu, &floorCpu, &libSam, &floorSam}) ? 0 : 1;
}

// ---- 2. On a real line speed ----------------------------------------------

// The steps of a card sequence: each call's result against the one it
// should give (0 unless said), noting the first step that gave another.
class Steps {
public:
    explicit Steps(std::string* why) : why_(why) {}
    bool ok(const char* step, int rc, int expected = 0) const {
        if (rc == expected) return true;
        *why_ = std::string(step) + " returned " + std::to_string(rc);
        return false;
    }

private:
    std::string* why_;
};

int openCard(Library& lib, int h) {
    int place = 0;
    char serial[32] = {};
    return lib.openCard(h, &place, serial);
}

// A lane's pass-card transaction: open the card, read its identity,
// authenticate it through the PSAM, read and update the trace and fee
// files, close it.
bool cpcTransaction(Library& lib, int h, std::string* why) {
    const Steps steps(why);
    if (!steps.ok("JT_OpenCard", openCard(lib, h), TOLLRDR_CARD_CPC)) return false;
    unsigned char issuer[8], appNo[8], b16, b17[4], b21[4], sf0, sf1;
    if (!steps.ok("read_cpc_mf", lib.readCpcMf(h, issuer, appNo, &b16, b17, b21, &sf0, &sf1)))
        return false;
    if (!steps.ok("SelectDF", lib.selectDf(h))) return false;
    if (!steps.ok("card_extend_auth", lib.cardExtendAuth(h))) return false;
    unsigned char file[512];
    unsigned char record[128];
    for (size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(i);
    return steps.ok("read_cpc_tracefile", lib.readTraceFile(h, 0, file, 512)) &&
           steps.ok("write_cpc_tracefile", lib.writeTraceFile(h, 0, record, 128)) &&
           steps.ok("read_cpc_feeinfo", lib.readFeeInfo(h, 0, file, 512)) &&
           steps.ok("write_cpc_feeinfo", lib.writeFeeInfo(h, 0, record, 128)) &&
           steps.ok("JT_CloseCard", lib.closeCard(h));
}

// An M1 ticket read and update: open the card, load the sector key, read
// three blocks, write two, read one back, close the card.
bool m1Sequence(Library& lib, int h, std::string* why) {
    const Steps steps(why);
    if (!steps.ok("JT_OpenCard", openCard(lib, h), TOLLRDR_CARD_M1)) return false;
    char key[] = "FFFFFFFFFFFF";
    if (!steps.ok("JT_LoadKey", lib.loadKey(h, 0, 1, key))) return false;
    char block[40];
    for (int b : {4, 5, 6}) {
        if (!steps.ok("JT_ReadBlock", lib.readBlock(h, 0, b, block))) return false;
    }
    char data[] = "00112233445566778899AABBCCDDEEFF";
    for (int b : {4, 5}) {
        if (!steps.ok("JT_WriteBlock", lib.writeBlock(h, 0, b, data))) return false;
    }
    if (!steps.ok("JT_ReadBlock", lib.readBlock(h, 0, 4, block))) return false;
    if (std::strcmp(block, data) != 0) {
        *why = "JT_ReadBlock read back other data";
        return false;
    }
    return steps.ok("JT_CloseCard", lib.closeCard(h));
}

// Waits until the simulator has seen the last bytes of an exchange that has
// ended on the host's side (its final acknowledgement may still be on the
// paced line), so the byte count is complete.
size_t settledByteCount(sim::Simulator& s) {
    size_t last = s.bytesReceived().size() + s.bytesSent().size();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(5ms);
        size_t now = s.bytesReceived().size() + s.bytesSent().size();
        if (now == last && i >= 4) break;
        last = now;
    }
    return last;
}

// One timed run on the paced line: once the line has settled, the byte
// counts are cleared and the run prepared; its time, or nullopt when `run`
// failed.
std::optional<Clock::duration> timedRun(sim::Simulator& s, const std::function<void()>& prepare,
                                        const std::function<bool()>& run) {
    settledByteCount(s);
    s.clearBytes();
    prepare();
    auto t0 = Clock::now();
    bool ok = run();
    auto t1 = Clock::now();
    if (!ok) return std::nullopt;
    return t1 - t0;
}

// Time on the line and the bytes that crossed, summed over runs.
struct LineTotals {
    double measured = 0;  // seconds
    double wire = 0;      // seconds: 10 bits per byte at the baud rate
    size_t bytes = 0;
    size_t records = 0;
    int done = 0;

    void add(Clock::duration d, size_t n, uint32_t baud, size_t requests) {
        measured += seconds(d);
        wire += static_cast<double>(n) * 10.0 / baud;
        bytes += n;
        records += requests;
        ++done;
    }
    double ratio() const { return done > 0 ? measured / wire : NAN; }
    std::string text() const {
        if (done == 0) return "no run completed";
        return fixed(measured / done * 1000, 2) + " ms measured, " + fixed(wire / done * 1000, 2) +
               " ms wire time of " + std::to_string(bytes / done) + " bytes, " +
               std::to_string(records / done) + " requests (mean of " + std::to_string(done) + ")";
    }
};

// Timer slack of the calling thread for its lifetime: threads inherit it
// from the thread that creates them. The paced simulators are started with
// a fine slack, so that their line model hands bytes on when they are due
// rather than up to 50 us later (the default slack) at every step of an
// exchange; the library's threads keep the default.
class FineTimerSlack {
public:
    FineTimerSlack() : saved_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    }
    ~FineTimerSlack() {
        if (saved_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0, 0, 0);
    }

private:
    long saved_;
};

int runLineSpeed(const Plan& plan, Variant variant) {
    const std::vector<uint32_t> bauds{115200, 38400};
    std::optional<FineTimerSlack> slack(std::in_place);
    std::vector<std::unique_ptr<sim::Simulator>> sims;
    std::vector<std::shared_ptr<sim::CpcCard>> cards;
    std::vector<PortEntry> ports;
    for (size_t i = 0; i < bauds.size(); ++i) {
        sim::SimulatorOptions options;
        options.captureBytes = true;
        options.line.baud = bauds[i];
        auto s = std::make_unique<sim::Simulator>(options);
        if (variant == Variant::Cpc) {
            cards.push_back(CpcWorld::install(*s));
        } else {
            installM1Card(*s);
            cards.push_back(nullptr);
        }
        s->start();
        ports.push_back({"COM" + std::to_string(i + 1), s->deviceName(), bauds[i]});
        sims.push_back(std::move(s));
    }
    slack.reset();
    const CpcKeys keys{CpcWorld::kStartUpKey, CpcWorld::kRootKey};
    Library lib(variant, ports, keys);
    const std::string kind = variant == Variant::Cpc ? "cpc_transaction" : "m1_sequence";
    auto transaction = variant == Variant::Cpc ? cpcTransaction : m1Sequence;

    int failures = 0;
    for (size_t i = 0; i < bauds.size(); ++i) {
        sim::Simulator& s = *sims[i];
        const uint32_t baud = bauds[i];
        const std::string where = kind + " at " + std::to_string(baud) + " baud";
        // The card's challenge is fixed so that the floor's replay below
        // authenticates exactly as the library did.
        auto prepare = [&] {
            if (cards[i]) cards[i]->setNextChallenge(CpcWorld::kChallenge);
        };
        int h = openReader(lib, ports[i].name);
        if (variant == Variant::Cpc) {
            int rc = lib.psamStartUp(h);
            if (rc != 0) throw std::runtime_error("psamStartUp returned " + std::to_string(rc));
        }
        std::string why;
        prepare();
        if (!transaction(lib, h, &why)) throw std::runtime_error(where + ", warm-up: " + why);
        LineTotals library;
        std::vector<sim::Record> requests;
        for (int t = 0; t < plan.transactions; ++t) {
            const auto took = timedRun(
                s,
                [&] {
                    s.clearRecords();
                    prepare();
                },
                [&] { return transaction(lib, h, &why); });
            if (!took) {
                printDetail(where + " failed: " + why);
                ++failures;
                continue;
            }
            library.add(*took, settledByteCount(s), baud, s.recordCount());
            requests = s.records();
        }
        lib.closeReader(h);

        // The floor replays the same requests on the same reader: what the
        // simulated reader and its paced line take beyond the wire time.
        LineTotals floorTotals;
        FloorClient floor(s.devicePath());
        connectFloor(floor);
        Bytes response;
        for (int t = 0; t < plan.transactions && !requests.empty(); ++t) {
            const auto took = timedRun(s, prepare, [&] {
                bool ok = true;
                for (const auto& r : requests) {
                    ok = ok && floor.exchange(r.bytes.data(), r.bytes.size(), response, 3000ms);
                }
                return ok;
            });
            if (!took) {
                printDetail(where + ", floor replay failed");
                ++failures;
                continue;
            }
            floorTotals.add(*took, settledByteCount(s), baud, requests.size());
        }
        printDetail(where + ", library: " + library.text());
        printDetail(where + ", floor replay: " + floorTotals.text());
        printFigure(kind + "_" + std::to_string(baud) + "_vs_wire", library.ratio(),
                    Target::atMost(1.05));
        printFigure(kind + "_" + std::to_string(baud) + "_floor_vs_wire", floorTotals.ratio(),
                    Target::none());
    }
    return failures == 0 ? 0 : 1;
}

// ---- 2a. Readers on a serial device server ---------------------------------
//
// The short APDU and the pass-card transaction through Debian's ser2net on
// the loopback address (raw TCP and RFC 2217) in front of a simulator whose
// line is paced at 115200 baud, against the same over a pty of its own:
// what the network port adds (ser2net's own hop from its socket to its pty
// included).

constexpr uint32_t kNetBaud = 115200;

// A temporary directory for ser2net's files, removed at the end.
class NetScratch {
public:
    NetScratch() {
        char dir[] = "/tmp/tollrdr-bench-net-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = std::string(dir) + "/";
    }
    ~NetScratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// One way to a paced reader: its simulator, and ser2net in front of it
// unless it is the pty path.
struct NetPath {
    std::string name;  // "pty", "raw", "rfc2217"
    std::unique_ptr<sim::Simulator> sim;
    std::unique_ptr<itest::Ser2net> server;
    PortEntry port;
};

std::vector<NetPath> makeNetPaths(const NetScratch& scratch, Variant variant, bool paced,
                                  std::vector<std::shared_ptr<sim::CpcCard>>& cards) {
    std::vector<NetPath> paths;
    const char* names[] = {"pty", "raw", "rfc2217"};
    std::optional<FineTimerSlack> slack(std::in_place);
    for (int i = 0; i < 3; ++i) {
        NetPath p;
        p.name = names[i];
        sim::SimulatorOptions options;
        options.captureBytes = false;
        if (paced) options.line.baud = kNetBaud;
        p.sim = std::make_unique<sim::Simulator>(options);
        if (variant == Variant::Cpc) {
            cards.push_back(CpcWorld::install(*p.sim));
        } else {
            p.sim->model().insertCard(std::make_shared<FixedCard>());
            p.sim->model().insertSam(0, std::make_shared<FixedSam>());
        }
        p.sim->start();
        std::string device = p.sim->deviceName();
        if (i > 0) {
            p.server = std::make_unique<itest::Ser2net>(
                scratch.dir(), p.sim->devicePath(),
                i == 1 ? itest::Ser2net::Kind::Raw : itest::Ser2net::Kind::Rfc2217,
                static_cast<int>(kNetBaud));
            const std::string error = p.server->start();
            if (!error.empty()) throw std::runtime_error(error);
            device = p.server->url();
        }
        p.port = {"COM" + std::to_string(i + 1), device, kNetBaud};
        paths.push_back(std::move(p));
    }
    return paths;
}

bool haveSer2net(std::string* why) {
    if (::access("/usr/sbin/ser2net", X_OK) == 0) return true;
    *why = "no /usr/sbin/ser2net (Debian package ser2net)";
    return false;
}

int runNetwork(const Plan& plan) {
    std::string why;
    const char* figures[] = {"net_short_apdu_raw_vs_pty", "net_short_apdu_rfc2217_vs_pty",
                             "net_cpc_transaction_raw_vs_pty",
                             "net_cpc_transaction_rfc2217_vs_pty"};
    if (!haveSer2net(&why)) {
        printDetail("network ports not measured: " + why);
        for (const char* f : figures) printFigure(f, NAN, Target::atMost(1.05));
        return 0;
    }
    NetScratch scratch;
    int failures = 0;
    {
        // The short APDU, M1 variant.
        std::vector<std::shared_ptr<sim::CpcCard>> none;
        auto paths = makeNetPaths(scratch, Variant::M1, true, none);
        std::vector<PortEntry> ports;
        for (const auto& p : paths) ports.push_back(p.port);
        Library lib(Variant::M1, ports);
        std::vector<std::unique_ptr<LibraryShortApdu>> apdus;
        std::vector<std::unique_ptr<Series>> series;
        std::vector<int> handles;
        for (const auto& p : paths) {
            handles.push_back(openReader(lib, p.port.name));
            apdus.push_back(std::make_unique<LibraryShortApdu>(lib, handles.back()));
            LibraryShortApdu* a = apdus.back().get();
            series.push_back(std::make_unique<Series>("JT_CPUCommand over " + p.name + " at 115200",
                                                      [a] { return a->cpu(); }));
        }
        std::vector<Series*> all;
        for (auto& s : series) all.push_back(s.get());
        interleave(plan, all);
        for (int h : handles) lib.closeReader(h);
        for (Series* s : all) printLatency(s->name, s->samples);
        printFigure(figures[0], ratio(all[1]->samples.median(), all[0]->samples.median()),
                    Target::atMost(1.05));
        printFigure(figures[1], ratio(all[2]->samples.median(), all[0]->samples.median()),
                    Target::atMost(1.05));
        if (!reportErrors(all)) ++failures;
    }
    {
        // The pass-card transaction, CPC variant.
        std::vector<std::shared_ptr<sim::CpcCard>> cards;
        auto paths = makeNetPaths(scratch, Variant::Cpc, true, cards);
        std::vector<PortEntry> ports;
        for (const auto& p : paths) ports.push_back(p.port);
        const CpcKeys keys{CpcWorld::kStartUpKey, CpcWorld::kRootKey};
        Library lib(Variant::Cpc, ports, keys);
        std::vector<Samples> took(paths.size());
        std::vector<int> handles;
        for (const auto& p : paths) {
            handles.push_back(openReader(lib, p.port.name));
            const int rc = lib.psamStartUp(handles.back());
            if (rc != 0) throw std::runtime_error("psamStartUp returned " + std::to_string(rc));
        }
        const int rounds = std::max(2, plan.transactions);
        for (int t = 0; t < rounds; ++t) {
            for (size_t k = 0; k < paths.size(); ++k) {
                const size_t i = t % 2 == 0 ? k : paths.size() - 1 - k;
                cards[i]->setNextChallenge(CpcWorld::kChallenge);
                const auto start = Clock::now();
                if (!cpcTransaction(lib, handles[i], &why)) {
                    printDetail("cpc_transaction over " + paths[i].name + " failed: " + why);
                    ++failures;
                    continue;
                }
                if (t > 0) {  // the first round warms up
                    took[i].add(std::chrono::duration<double, std::micro>(Clock::now() - start)
                                    .count());
                }
            }
        }
        for (int h : handles) lib.closeReader(h);
        for (size_t i = 0; i < paths.size(); ++i) {
            printDetail("cpc_transaction over " + paths[i].name + " at 115200: median " +
                        fixed(took[i].median() / 1000, 2) + " ms (n=" +
                        std::to_string(took[i].size()) + ")");
        }
        printFigure(figures[2], ratio(took[1].median(), took[0].median()), Target::atMost(1.05));
        printFigure(figures[3], ratio(took[2].median(), took[0].median()), Target::atMost(1.05));
    }
    return failures == 0 ? 0 : 1;
}

// ---- 2b. A USB adapter's latency timer ------------------------------------

// The pass-card transaction through a USB serial adapter whose latency
// timer holds the reader's short frames (every acknowledgement, every
// answer shorter than a USB packet) for 16 ms, its default, and for 1 ms,
// what a driver in low-latency mode sets; and without any adapter, the
// floor. What the library's low-latency setting buys is the difference.
int runLatencyTimer(const Plan& plan) {
    struct Setting {
        const char* name;
        std::chrono::microseconds timer;
    };
    const Setting settings[] = {{"no_adapter", 0us}, {"timer_16ms", 16ms}, {"timer_1ms", 1ms}};
    constexpr uint32_t kBaud = 115200;
    std::optional<FineTimerSlack> slack(std::in_place);
    std::vector<std::unique_ptr<sim::Simulator>> sims;
    std::vector<std::shared_ptr<sim::CpcCard>> cards;
    std::vector<PortEntry> ports;
    for (size_t i = 0; i < std::size(settings); ++i) {
        sim::SimulatorOptions options;
        options.captureBytes = true;
        options.line.baud = kBaud;
        options.line.hostAdapter.period = settings[i].timer;
        auto sim = std::make_unique<sim::Simulator>(options);
        cards.push_back(CpcWorld::install(*sim));
        sim->start();
        ports.push_back({"COM" + std::to_string(i + 1), sim->deviceName(), kBaud});
        sims.push_back(std::move(sim));
    }
    slack.reset();
    Library lib(Variant::Cpc, ports, CpcKeys{CpcWorld::kStartUpKey, CpcWorld::kRootKey});

    int failures = 0;
    double meanMs[std::size(settings)] = {};
    for (size_t i = 0; i < std::size(settings); ++i) {
        sim::Simulator& sim = *sims[i];
        const std::string where = std::string("cpc_transaction, ") + settings[i].name;
        auto prepare = [&] { cards[i]->setNextChallenge(CpcWorld::kChallenge); };
        const int h = openReader(lib, ports[i].name);
        const int rc = lib.psamStartUp(h);
        if (rc != 0) throw std::runtime_error("psamStartUp returned " + std::to_string(rc));
        std::string why;
        prepare();
        if (!cpcTransaction(lib, h, &why)) throw std::runtime_error(where + ", warm-up: " + why);
        LineTotals totals;
        for (int t = 0; t < plan.transactions; ++t) {
            const auto took = timedRun(
                sim,
                [&] {
                    sim.clearRecords();
                    prepare();
                },
                [&] { return cpcTransaction(lib, h, &why); });
            if (!took) {
                printDetail(where + " failed: " + why);
                ++failures;
                continue;
            }
            totals.add(*took, settledByteCount(sim), kBaud, sim.recordCount());
        }
        lib.closeReader(h);
        printDetail(where + " at 115200 baud: " + totals.text());
        meanMs[i] = totals.done > 0 ? totals.measured / totals.done * 1000 : NAN;
        printFigure(std::string("cpc_transaction_") + settings[i].name + "_ms", meanMs[i],
                    Target::none());
    }
    printFigure("cpc_transaction_timer_16ms_minus_1ms_ms", meanMs[1] - meanMs[2], Target::none());
    return failures == 0 ? 0 : 1;
}

// ---- 3. Large records -----------------------------------------------------

// The interface takes at most 4096 hex characters of command, so the
// largest request APDU is 2048 bytes; the response carries 4000 data bytes.
constexpr size_t kLargeCommand = 2048;
constexpr size_t kLargeAnswer = 4000;

int runLargeRecords(const Plan& plan) {
    auto card = [] {
        auto c = std::make_shared<FixedCard>();
        c->setLargeHandler([](const Bytes& command) -> std::optional<sim::ApduResponse> {
            if (command.size() != kLargeCommand) return std::nullopt;
            return sim::ApduResponse{Bytes(kLargeAnswer, 0x5A), 0x90, 0x00};
        });
        return c;
    };
    auto libSim = makeExchangeSim(false, card());
    auto floorSim = makeExchangeSim(false, card());
    Library lib(Variant::M1, {{"COM1", libSim->deviceName(), 115200}});
    int h = openReader(lib, "COM1");
    FloorClient floor(floorSim->devicePath());
    connectFloor(floor);

    Bytes apdu{0x80, 0xE0, 0x00, 0x00, 0x00, 0x07, 0xF9};
    while (apdu.size() < kLargeCommand) apdu.push_back(static_cast<uint8_t>(apdu.size()));
    std::string hex = sim::hexText(apdu);
    std::vector<unsigned char> reply(2 * (kLargeAnswer + 2) + 64);
    Bytes record = withHeader(0xA5, 0x00, apdu);
    Bytes response;

    Series libLarge{"JT_CPUCommand 2048 bytes out, 4000 back", [&] {
                        int len = 0;
                        int rc = lib.cpuCommand(h, hex.data(), static_cast<int>(hex.size()),
                                                reply.data(), &len);
                        return rc == 0 && len == static_cast<int>(2 * (kLargeAnswer + 2));
                    }};
    Series floorLarge{"floor 2048 bytes out, 4000 back", [&] {
                          return floor.exchange(record.data(), record.size(), response, 3000ms) &&
                                 response.size() == kLargeAnswer + 6 && response[1] == 0;
                      }};
    Plan p = plan;
    p.warmup = plan.quick ? 3 : 20;
    p.rounds = plan.largeRounds;
    p.perRound = plan.largePerRound;
    interleave(p, {&floorLarge, &libLarge});
    lib.closeReader(h);

    const double payload = static_cast<double>(kLargeCommand + kLargeAnswer + 2);
    for (Series* s : {&libLarge, &floorLarge}) {
        printLatency(s->name, s->samples);
        printDetail(s->name + ": " + fixed(payload / s->samples.median(), 2) +
                    " MB/s at the median (APDU bytes both ways)");
    }
    printFigure("large_record_throughput_vs_floor",
                ratio(floorLarge.samples.median(), libLarge.samples.median()), Target::none());
    return reportErrors({&libLarge, &floorLarge}) ? 0 : 1;
}

// ---- 4. Many readers ------------------------------------------------------

// Opens readers COM<first>.. in parallel: each open waits for its own link.
std::vector<int> openReaders(Library& lib, int first, int count) {
    std::vector<int> handles(count, 0);
    std::vector<std::thread> openers;
    for (int i = 0; i < count; ++i) {
        openers.emplace_back([&, i] {
            std::string port = "COM" + std::to_string(first + i);
            handles[i] = lib.openReader(0, port.data());
        });
    }
    for (auto& t : openers) t.join();
    for (int i = 0; i < count; ++i) checkedHandle("COM" + std::to_string(first + i), handles[i]);
    return handles;
}

// One concurrent run: exchanges done by each of n threads, and how long.
struct ManyResult {
    std::vector<long> counts;
    double seconds = 0;
    Samples latency;
    int errors = 0;
};

// Runs exchanges[0..n) on n threads at once for the duration.
ManyResult runConcurrent(std::vector<std::function<bool()>>& exchanges, int n,
                         std::chrono::milliseconds duration) {
    struct Worker {
        Samples samples;
        long count = 0;
        int errors = 0;
        Clock::time_point start, end;
    };
    std::vector<Worker> workers(n);
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            Worker& w = workers[i];
            w.samples.reserve(20000);
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return go; });
            }
            w.start = Clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                if (timeOne(exchanges[i], w.samples)) {
                    ++w.count;
                } else {
                    ++w.errors;
                }
            }
            w.end = Clock::now();
        });
    }
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : threads) t.join();

    ManyResult r;
    auto first = workers[0].start;
    auto last = workers[0].end;
    for (auto& w : workers) {
        first = std::min(first, w.start);
        last = std::max(last, w.end);
        r.counts.push_back(w.count);
        r.errors += w.errors;
        r.latency.append(w.samples);
    }
    r.seconds = seconds(last - first);
    return r;
}

// One reader count, from one kind of client, summed over its slices.
struct ManySeries {
    ManySeries(std::string w, std::vector<std::function<bool()>>* e, int count)
        : who(std::move(w)), exchanges(e), n(count) {}

    std::string who;
    std::vector<std::function<bool()>>* exchanges;
    int n;
    std::vector<long> counts;
    double seconds = 0;
    Samples latency;
    int errors = 0;

    void run(std::chrono::milliseconds slice) {
        ManyResult r = runConcurrent(*exchanges, n, slice);
        if (counts.empty()) counts.assign(n, 0);
        for (int i = 0; i < n; ++i) counts[i] += r.counts[i];
        seconds += r.seconds;
        latency.append(r.latency);
        errors += r.errors;
    }
    double total() const {
        double t = 0;
        for (long c : counts) t += static_cast<double>(c);
        return t;
    }
    double rate() const { return seconds > 0 ? total() / seconds : NAN; }
    double minShare() const {
        if (counts.empty()) return NAN;
        long least = *std::min_element(counts.begin(), counts.end());
        return ratio(static_cast<double>(least), total() / n);
    }
    std::string text() const {
        return who + ", " + std::to_string(n) + " readers: " + fixed(rate(), 0) +
               " exchanges/s, median " + fixed(latency.median(), 1) + " us, p99 " +
               fixed(latency.percentile(0.99), 1) + " us, fewest per reader " +
               fixed(100 * minShare(), 0) + "% of the mean";
    }
};

int runManyReaders(const Plan& plan) {
    const std::vector<int> counts{4, 16, 64};
    const int most = counts.back();
    std::vector<std::unique_ptr<sim::Simulator>> sims;
    std::vector<std::unique_ptr<sim::Simulator>> floorSims;
    std::vector<PortEntry> ports;
    for (int i = 0; i < most; ++i) {
        sims.push_back(makeExchangeSim());
        floorSims.push_back(makeExchangeSim());
        ports.push_back({"COM" + std::to_string(i + 1), sims.back()->deviceName(), 115200});
    }
    Library lib(Variant::M1, ports);
    std::vector<int> handles = openReaders(lib, 1, most);

    // The same load from floor clients, each on a simulator of its own: how
    // far the machine itself (ptys, simulators, scheduler) lets N exchanges
    // run side by side.
    std::vector<std::unique_ptr<FloorClient>> floors;
    std::vector<std::unique_ptr<FloorShortApdu>> floorApdus;
    std::vector<std::unique_ptr<LibraryShortApdu>> libApdus;
    std::vector<std::function<bool()>> libExchanges, floorExchanges;
    for (int i = 0; i < most; ++i) {
        floors.push_back(std::make_unique<FloorClient>(floorSims[i]->devicePath()));
        connectFloor(*floors.back());
        floorApdus.push_back(std::make_unique<FloorShortApdu>(*floors.back()));
        libApdus.push_back(std::make_unique<LibraryShortApdu>(lib, handles[i]));
        libExchanges.push_back([a = libApdus.back().get()] { return a->cpu(); });
        floorExchanges.push_back([a = floorApdus.back().get()] { return a->cpu(); });
        for (int k = 0; k < 5; ++k) {
            libExchanges.back()();
            floorExchanges.back()();
        }
    }

    const int cores = coreCount();
    printDetail("machine: " + std::to_string(cores) + " cores");
    int errors = 0;
    for (int n : counts) {
        // Each count gets its own one-reader baselines, run in alternating
        // slices with it, so that drift of the machine falls on both.
        ManySeries lib1{"library", &libExchanges, 1};
        ManySeries libN{"library", &libExchanges, n};
        ManySeries floor1{"floor", &floorExchanges, 1};
        ManySeries floorN{"floor", &floorExchanges, n};
        std::vector<ManySeries*> order{&lib1, &libN, &floor1, &floorN};
        for (int slice = 0; slice < plan.manySlices; ++slice) {
            for (size_t i = 0; i < order.size(); ++i) {
                order[slice % 2 == 0 ? i : order.size() - 1 - i]->run(plan.manySlice);
            }
        }
        for (ManySeries* s : order) {
            printDetail(s->text());
            errors += s->errors;
        }
        std::string base = "many_readers_" + std::to_string(n);
        double scaling = ratio(libN.rate(), n * lib1.rate());
        double floorScaling = ratio(floorN.rate(), n * floor1.rate());
        printFigure(base + "_scaling", scaling, n <= cores ? Target::atLeast(0.8) : Target::none());
        printFigure(base + "_floor_scaling", floorScaling, Target::none());
        printFigure(base + "_scaling_vs_floor", ratio(scaling, floorScaling), Target::none());
        printFigure(base + "_p99_vs_1",
                    ratio(libN.latency.percentile(0.99), lib1.latency.percentile(0.99)),
                    Target::none());
        printFigure(base + "_min_share", libN.minShare(), Target::atLeast(0.5));
    }
    for (int h : handles) lib.closeReader(h);
    if (errors > 0) printDetail(std::to_string(errors) + " exchanges failed");
    return errors == 0 ? 0 : 1;
}

// ---- 5. Idle and footprint ------------------------------------------------

long rssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

int runIdle(const Plan& plan) {
    constexpr int kReaders = 16;
    // The simulators live in another process: their CPU time and memory are
    // not the library's.
    SimHost host(kReaders);
    std::vector<PortEntry> ports;
    for (int i = 0; i < kReaders; ++i)
        ports.push_back({"COM" + std::to_string(i + 1), host.deviceNames()[i], 115200});
    Library lib(Variant::M1, ports);

    // The first reader also starts what the process shares (the timer
    // thread, first allocations); memory per reader is counted over the
    // other fifteen, opened one by one on this thread so that no helper
    // thread's stack is counted.
    std::vector<int> handles{openReader(lib, "COM1")};
    std::this_thread::sleep_for(100ms);
    long rssOne = rssKiB();
    for (int i = 2; i <= kReaders; ++i)
        handles.push_back(openReader(lib, "COM" + std::to_string(i)));
    std::this_thread::sleep_for(300ms);
    long rssAll = rssKiB();

    double cpu0 = cpuSeconds();
    auto wall0 = Clock::now();
    std::this_thread::sleep_for(plan.idleDuration);
    double cpu1 = cpuSeconds();
    auto wall1 = Clock::now();
    double share = (cpu1 - cpu0) / seconds(wall1 - wall0);

    printDetail(std::to_string(kReaders) + " idle readers: " + fixed((cpu1 - cpu0) * 1000, 2) +
                " ms CPU in " + fixed(seconds(wall1 - wall0), 2) + " s");
    printDetail("resident memory: " + std::to_string(rssOne) + " KiB with one reader, " +
                std::to_string(rssAll) + " KiB with " + std::to_string(kReaders));
    printFigure("idle_cpu_16_readers", share, Target::atMost(0.01));
    printFigure("rss_per_reader_kib", static_cast<double>(rssAll - rssOne) / (kReaders - 1),
                Target::none());
    for (int h : handles) lib.closeReader(h);
    return 0;
}

// ---- 6. The PC/SC peer ----------------------------------------------------

#if TOLLRDR_BENCH_HAVE_PCSC
std::string vcardPath() {
    const char* env = std::getenv("TOLLRDR_BENCH_VCARD");
    return env && *env ? env : TOLLRDR_BENCH_VCARD;
}
#endif

int notMeasured(const std::string& why) {
    printDetail("PC/SC peer not measured: " + why);
    printFigure("cpu_command_vs_pcsc", NAN, Target::atMost(1.0));
    return 0;
}

int runPeer(const Plan& plan) {
#if TOLLRDR_BENCH_HAVE_PCSC
    std::string why;
    if (!PcscStack::available(&why)) return notMeasured(why);
    // The stack's processes are started before this process has threads.
    PcscStack stack({vcardPath(), kShortReplyHex, 10000ms});
    if (!stack.start(&why)) return notMeasured(why);
    setenv("PCSCLITE_CSOCK_NAME", stack.socketPath().c_str(), 1);
    char err[256] = {};
    std::unique_ptr<PcscClient, void (*)(PcscClient*)> client(
        pcscClientOpen(10000, err, sizeof err), pcscClientClose);
    if (!client) return notMeasured(err);

    auto sim = makeExchangeSim();
    // The same reader behind ser2net on a loopback socket, raw TCP
    // (pcscd's virtual reader talks over a socket too).
    auto netSim = makeExchangeSim();
    NetScratch scratch;
    std::unique_ptr<itest::Ser2net> server;
    std::vector<PortEntry> ports{{"COM1", sim->deviceName(), 115200}};
    std::string netWhy;
    if (haveSer2net(&netWhy)) {
        server = std::make_unique<itest::Ser2net>(scratch.dir(), netSim->devicePath(),
                                                  itest::Ser2net::Kind::Raw, 115200);
        netWhy = server->start();
        if (netWhy.empty()) {
            ports.push_back({"COM2", server->url(), 115200});
        } else {
            server.reset();
        }
    }
    Library lib(Variant::M1, ports);
    int h = openReader(lib, "COM1");
    LibraryShortApdu libApdu(lib, h);
    const int hNet = server ? openReader(lib, "COM2") : 0;
    std::optional<LibraryShortApdu> netApdu;
    if (server) netApdu.emplace(lib, hNet);
    uint8_t response[300];
    Series pcsc{"SCardTransmit (pcscd, vpcd, virtual card)", [&] {
                    size_t len = sizeof response;
                    long rc = pcscClientTransmit(client.get(), kShortApdu.data(), kShortApdu.size(),
                                                 response, &len);
                    return rc == 0 && len == 10 && response[8] == 0x90 && response[9] == 0x00;
                }};
    Series library{"JT_CPUCommand", [&] { return libApdu.cpu(); }};
    Series overSocket{"JT_CPUCommand over a loopback socket (ser2net, raw TCP, then a pty)",
                      [&] { return netApdu && netApdu->cpu(); }};
    std::vector<Series*> measured{&pcsc, &library};
    if (server) measured.push_back(&overSocket);
    interleave(plan, measured);
    lib.closeReader(h);
    if (server) lib.closeReader(hNet);
    client.reset();
    stack.stop();

    printDetail(std::string("PC/SC reader: ") + "pcscd with the vpcd driver in private namespaces");
    printLatency(pcsc.name, pcsc.samples);
    printLatency(library.name, library.samples);
    printFigure("cpu_command_vs_pcsc", ratio(library.samples.median(), pcsc.samples.median()),
                Target::atMost(1.0));
    if (server) {
        printLatency(overSocket.name, overSocket.samples);
        printFigure("cpu_command_socket_vs_pcsc",
                    ratio(overSocket.samples.median(), pcsc.samples.median()), Target::none());
    } else {
        printDetail("the loopback-socket path not measured: " + netWhy);
        printFigure("cpu_command_socket_vs_pcsc", NAN, Target::none());
    }
    return reportErrors(measured) ? 0 : 1;
#else
    (void)plan;
    return notMeasured("built without libpcsclite (Debian package libpcsclite-dev)");
#endif
}

// ---- The driver -----------------------------------------------------------

struct Group {
    const char* name;
    const char* what;
    std::function<int(const Plan&)> run;
    int budgetSeconds;  // the child is stopped when it takes longer
};

std::vector<Group> groups() {
    return {
        {"roundtrip", "short APDU round trip against the floor", runRoundTrip, 120},
        {"line-cpc", "pass-card transaction on a paced line",
         [](const Plan& p) { return runLineSpeed(p, Variant::Cpc); }, 150},
        {"line-m1", "M1 read/write sequence on a paced line",
         [](const Plan& p) { return runLineSpeed(p, Variant::M1); }, 120},
        {"latency", "pass-card transaction through a USB adapter's latency timer", runLatencyTimer,
         120},
        {"large", "chained large records against the floor", runLargeRecords, 120},
        {"many", "1 to 64 readers at once", runManyReaders, 120},
        {"network", "short APDU and pass-card transaction through ser2net", runNetwork, 120},
        {"idle", "idle CPU and memory per reader", runIdle, 90},
        {"peer", "the PC/SC stack", runPeer, 90},
    };
}

struct Tally {
    int met = 0;
    int missed = 0;
    int unmeasured = 0;
    int informational = 0;
    std::vector<std::string> missedNames;
};

void tallyFigure(const std::string& line, Tally& tally) {
    std::istringstream in(line);
    std::string word, name, value, target;
    in >> word >> name >> value >> target;
    if (value == "nan") {
        ++tally.unmeasured;
        return;
    }
    const Target t = Target::parse(target);
    if (t.kind == Target::Kind::None) {
        ++tally.informational;
        return;
    }
    if (t.met(std::strtod(value.c_str(), nullptr))) {
        ++tally.met;
    } else {
        ++tally.missed;
        tally.missedNames.push_back(name);
    }
}

volatile sig_atomic_t gInterrupted = 0;

void onInterrupt(int) { gInterrupted = 1; }

// Runs one group in a child process, relaying its output line by line.
int runGroup(const Group& g, const Plan& plan, Tally& tally) {
    std::printf("# --- %s: %s\n", g.name, g.what);
    std::fflush(stdout);
    int out[2];
    if (pipe(out) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        int rc = 1;
        try {
            rc = g.run(plan);
        } catch (const std::exception& e) {
            std::printf("# %s failed: %s\n", g.name, e.what());
        }
        std::fflush(stdout);
        _exit(rc);
    }
    close(out[1]);
    auto deadline = Clock::now() + std::chrono::seconds(g.budgetSeconds);
    std::string pending;
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || gInterrupted) {
            kill(child, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            std::printf("%s\n", line.c_str());
            if (line.rfind("figure ", 0) == 0) tallyFigure(line, tally);
        }
        std::fflush(stdout);
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (killed) {
        if (gInterrupted) {
            std::printf("# %s: interrupted\n", g.name);
        } else {
            std::printf("# %s: stopped after %d s\n", g.name, g.budgetSeconds);
        }
        return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("# %s: failed (%s %d)\n", g.name, WIFEXITED(status) ? "exit" : "signal",
                    WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return 1;
    }
    return 0;
}

void usage(const char* argv0) {
    std::printf("usage: %s [--quick] [--only GROUP[,GROUP...]] [--list]\n", argv0);
}

int benchMain(int argc, char** argv) {
    bool quick = false;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--only" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string g; std::getline(list, g, ',');) only.insert(g);
        } else if (a == "--list") {
            for (const auto& g : groups()) std::printf("%-10s %s\n", g.name, g.what);
            return 0;
        } else {
            usage(argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    for (const auto& name : only) {
        auto all = groups();
        if (std::none_of(all.begin(), all.end(), [&](const Group& g) { return name == g.name; })) {
            std::fprintf(stderr, "unknown group %s (--list shows them)\n", name.c_str());
            return 2;
        }
    }
    // A group stopped for taking too long must not take this process along
    // through a broken pipe; an interrupt stops the running group, and the
    // run's directory is still removed.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const std::string runDir = makeRunDir();
    Plan plan = planFor(quick);
    std::printf("# tollrdr_bench%s: figures are ratios against baselines of this run\n",
                quick ? " --quick" : "");
    auto start = Clock::now();
    Tally tally;
    std::vector<std::string> failed;
    for (const auto& g : groups()) {
        if (gInterrupted) break;
        if (!only.empty() && !only.count(g.name)) continue;
        if (runGroup(g, plan, tally) != 0) failed.push_back(g.name);
    }
    removeDir(runDir);
    std::string missed;
    for (const auto& n : tally.missedNames) missed += " " + n;
    std::printf(
        "# summary: %d targets met, %d missed%s%s, %d figures without target, %d not "
        "measured; %.1f s\n",
        tally.met, tally.missed, missed.empty() ? "" : " (",
        missed.empty() ? "" : (missed.substr(1) + ")").c_str(), tally.informational,
        tally.unmeasured, seconds(Clock::now() - start));
    if (!failed.empty()) {
        std::string list;
        for (const auto& f : failed) list += " " + f;
        std::printf("# failed groups:%s\n", list.c_str());
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace tollrdr::bench

int main(int argc, char** argv) { return tollrdr::bench::benchMain(argc, argv); }

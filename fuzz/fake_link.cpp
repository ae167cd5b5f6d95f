// The fake engine under the real link client (see fake_link.h): the members
// of TKMTProtocol, defined here instead of in kmtprotocol.cpp.
#include "fake_link.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kmtppp/kmtlink.h"
#include "kmtppp/kmtprotocol.h"

namespace tollrdr::fuzz {
namespace {

constexpr uint8_t kChainMarker = 0xBC;
constexpr uint8_t kNoResponseCode = 0x2C;
constexpr int kMaxPacket = 254;  // what the engine queues and delivers
// Trace lines are formatted for real but written nowhere.
constexpr char kTraceSink[] = "/dev/null";

std::mutex& answererLock() {
    static std::mutex m;
    return m;
}
Answerer& answerer() {
    static Answerer a;
    return a;
}

// Delivers answer packets upward, in order, on one thread for every fake
// engine of the process (a thread per link would make each session start
// and end one, which the leak checker then examines every time).
class Delivery {
public:
    Delivery() : thread_([this] { run(); }) { thread_.detach(); }

    void push(TKMTProtocol* facade, Bytes packet) {
        std::lock_guard<std::mutex> hold(m_);
        queue_.push_back({facade, std::move(packet)});
        cv_.notify_all();
    }

    void drain() {
        std::unique_lock<std::mutex> hold(m_);
        idle_.wait(hold, [this] { return queue_.empty() && !delivering_; });
    }

private:
    struct Item {
        TKMTProtocol* facade;
        Bytes packet;
    };

    void run() {
        std::unique_lock<std::mutex> hold(m_);
        for (;;) {
            cv_.wait(hold, [this] { return !queue_.empty(); });
            delivering_ = true;
            {
                // Freed before the delivery counts as done: a fuzzer's run
                // must end with every allocation it made released.
                Item item = std::move(queue_.front());
                queue_.pop_front();
                hold.unlock();
                item.facade->RxDataPacket(item.packet.data(), static_cast<int>(item.packet.size()));
            }
            hold.lock();
            delivering_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    bool delivering_ = false;
    std::thread thread_;
};

Delivery& delivery() {
    static Delivery* d = new Delivery;  // lives as long as the process
    return *d;
}

// One fake engine per facade: the reader's side of the packet service.
class FakeEngine {
public:
    explicit FakeEngine(TKMTProtocol* facade) : facade_(facade) {}
    // Nothing may reach the facade once it is gone.
    ~FakeEngine() { delivery().drain(); }

    bool connected() const { return connected_.load(); }
    void setConnected(bool on) { connected_ = on; }

    // A packet written by the link client: -1 not connected, 0 refused
    // (as the engine refuses lengths outside 1..254), 1 taken.
    int write(const uint8_t* buf, int len) {
        if (!connected_) return -1;
        if (buf == nullptr || len <= 0 || len > kMaxPacket) return 0;
        if (buf[0] == kChainMarker) {
            chainBody_.insert(chainBody_.end(), buf + 1, buf + len);
            return 1;
        }
        Bytes request{buf[0]};
        request.insert(request.end(), chainBody_.begin(), chainBody_.end());
        request.insert(request.end(), buf + 1, buf + len);
        chainBody_.clear();
        if (request[0] != kNoResponseCode) answerRequest(request);
        return 1;
    }

    TLogComm log;

private:
    void answerRequest(const Bytes& request) {
        Answer answer;
        {
            std::lock_guard<std::mutex> hold(answererLock());
            if (answerer()) {
                answer = answerer()(request);
            } else {
                answer.disconnect = true;
            }
        }
        if (answer.disconnect) connected_ = false;
        for (Bytes& p : answer.packets) {
            if (p.empty()) continue;
            if (p.size() > static_cast<size_t>(kMaxPacket)) p.resize(kMaxPacket);
            delivery().push(facade_, std::move(p));
        }
    }

    TKMTProtocol* facade_;
    std::atomic<bool> connected_{false};
    Bytes chainBody_;  // caller's thread only (under the link client's lock)
};

std::mutex& enginesLock() {
    static std::mutex m;
    return m;
}
std::map<const TKMTProtocol*, std::unique_ptr<FakeEngine>>& engines() {
    static std::map<const TKMTProtocol*, std::unique_ptr<FakeEngine>> map;
    return map;
}

FakeEngine& engineOf(const TKMTProtocol* facade) {
    std::lock_guard<std::mutex> hold(enginesLock());
    return *engines().at(facade);
}

}  // namespace

void setAnswerer(Answerer a) {
    std::lock_guard<std::mutex> hold(answererLock());
    answerer() = std::move(a);
}

void drainDeliveries() { delivery().drain(); }

}  // namespace tollrdr::fuzz

using tollrdr::fuzz::engineOf;
using tollrdr::fuzz::engines;
using tollrdr::fuzz::enginesLock;
using tollrdr::fuzz::FakeEngine;

TKMTProtocol::TKMTProtocol(TKMTLink* Owner) : ProtocolWorkObj(nullptr), owner(Owner) {
    std::lock_guard<std::mutex> hold(enginesLock());
    engines()[this] = std::make_unique<FakeEngine>(this);
}

TKMTProtocol::~TKMTProtocol() {
    std::unique_ptr<FakeEngine> engine;
    {
        std::lock_guard<std::mutex> hold(enginesLock());
        auto found = engines().find(this);
        engine = std::move(found->second);
        engines().erase(found);
    }
    engine.reset();  // waits for deliveries still on their way
}

bool TKMTProtocol::GetConnect() const { return engineOf(this).connected(); }

void TKMTProtocol::SetConnect(bool request) {
    FakeEngine& engine = engineOf(this);
    if (request == engine.connected()) return;
    engine.setConnected(request);
    // The link comes up at once; reported as the state machine reports it.
    if (request) LinkChange(0);
}

int TKMTProtocol::Write(const BYTE* Buf, int len) { return engineOf(this).write(Buf, len); }

// All the packets or none, as the engine queues a chain.
int TKMTProtocol::WriteAll(const BYTE* const* Packets, const int* Lengths, int Count) {
    FakeEngine& engine = engineOf(this);
    if (!engine.connected()) return -1;
    for (int i = 0; i < Count; ++i) {
        if (Packets[i] == nullptr || Lengths[i] <= 0 || Lengths[i] > tollrdr::fuzz::kMaxPacket) {
            return 0;
        }
    }
    for (int i = 0; i < Count; ++i) engine.write(Packets[i], Lengths[i]);
    return Count > 0 ? 1 : 0;
}

void TKMTProtocol::RxDataPacket(const BYTE* Buf, int len) {
    if (owner == nullptr) return;
    try {
        owner->KMTProtocol1RxDataPacket(Buf, len);
    } catch (...) {
    }
}

void TKMTProtocol::LinkChange(int cause) {
    if (owner == nullptr) return;
    try {
        owner->KMTProtocol1LinkChange(cause);
    } catch (...) {
    }
}

void TKMTProtocol::SetComPort(const char* PortName, const os::LineSettings& /*settings*/) {
    // Read as the engine reads it, so a bad name shows.
    char name[100];
    std::snprintf(name, sizeof name, "%s", PortName != nullptr ? PortName : "");
}

void TKMTProtocol::AddCommsSettings(const char* CommsStr) {
    char text[100];
    std::snprintf(text, sizeof text, "%s", CommsStr != nullptr ? CommsStr : "");
}

PortFault TKMTProtocol::OpenFault() const { return PortFault::None; }

// The fake line has no speeds to step through.
std::string TKMTProtocol::SpeedsTriedText() const { return "on the fake line"; }

void TKMTProtocol::SetLogFileName(const char* logfile) {
    std::lock_guard<os::Mutex> hold(settingsLock);
    FLogfile = logfile != nullptr ? logfile : "";
}

void TKMTProtocol::FlushLog() { engineOf(this).log.Flush(); }

void TKMTProtocol::SetLogFileOn(bool LogOn) {
    TLogComm& log = engineOf(this).log;
    if (LogOn && !FLogOn) log.Open(tollrdr::fuzz::kTraceSink, FLogLevel.load());
    if (!LogOn && FLogOn) log.Close();
    FLogOn = LogOn;
}

void TKMTProtocol::LogMessage(const char* message) {
    if (FLogLevel.load() <= 0 || message == nullptr) return;
    TLogComm& log = engineOf(this).log;
    log.TraceEvent("%s", message);
    log.Flush();
}

void TKMTProtocol::PreLogMsg(const char* message) {
    if (FLogLevel.load() <= 0 || message == nullptr) return;
    std::lock_guard<os::Mutex> hold(settingsLock);
    premessages.emplace_back(message);
}

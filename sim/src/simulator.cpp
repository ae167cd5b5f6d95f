// The simulator's thread and its test interface (see simulator.h).
//
// One thread serves the pty: it waits in ppoll for input, for room to write,
// for a wake-up from another thread or for its next deadline (link timer,
// line model, delayed response), and does all link work itself. Bytes go
// port -> line model -> frame decoder -> faults -> reader link -> packet
// chain -> record -> handler / override / reader model, and back the same
// way. Other threads touch only what the mutex guards (records, captured
// bytes, settings) and a few atomics, and wake the thread through an
// eventfd for anything it must do on the line.
#include "tollrdr_sim/simulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tollrdr_sim/frame_codec.h"
#include "tollrdr_sim/line_speed.h"
#include "tollrdr_sim/packet_chain.h"
#include "tollrdr_sim/pty.h"
#include "tollrdr_sim/reader_link.h"

namespace tollrdr::sim {
namespace {

// More than the host can leave unread on a live link; beyond it (nobody has
// the port open for a long time) further output is dropped, as a serial
// line would lose it.
constexpr size_t kMaxUnwritten = 1 << 20;
// corruptClass holds either a FrameClass cast to int or this value, so it must stay different from
// every enumerator.
constexpr int kNoCorruption = -1;

// Compares only the class bits of the control byte, so sequence or flag bits outside the mask do
// not matter. The return after the switch covers a value that is none of the enumerators, which a
// cast from int can produce.
bool inClass(FrameClass which, uint8_t control) {
    switch (which) {
        case FrameClass::Any:
            return true;
        case FrameClass::Data:
            return (control & kCtrlClassMask) == kCtrlData;
        case FrameClass::Ack:
            return (control & kCtrlClassMask) == kCtrlAck;
        case FrameClass::Enquiry:
            return (control & kCtrlClassMask) == kCtrlEnquiry;
        case FrameClass::Control:
            return (control & kCtrlClassMask) == kCtrlReset;
    }
    return false;
}

// Takes one from a fault counter if it is above zero.
bool takeOne(std::atomic<int>& counter) {
    // A failed exchange reloads n, so the loop tests the fresh value again. A plain decrement
    // could take the counter below zero if a test set it to 0 between the check and the write.
    // With the counter at 2, two calls return true and the third returns false.
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

// An empty optional means "no deadline" on both sides: it never replaces a time in acc, and any
// time replaces an empty acc.
void earliest(std::optional<Clock::time_point>& acc, std::optional<Clock::time_point> t) {
    if (t && (!acc || *t < *acc)) acc = t;
}

// 0 is let through because it turns speed modelling off (see updateLineSpeeds).
void checkReaderBaud(uint32_t baud) {
    if (baud != 0 && !isLineSpeed(baud)) {
        throw std::invalid_argument("not a line speed: " + std::to_string(baud) + " baud");
    }
}

// A speed code that names no rate (B0: hang up) matches no reader.
uint32_t baudOf(speed_t code) {
    // Not 0, because a rate of 0 is what marks speed modelling as off.
    constexpr uint32_t kNoRate = 1;
    return baudOfSpeedCode(code).value_or(kNoRate);
}

}  // namespace

// The two adapters below and the reader link keep references to this object, so it must not move;
// Simulator holds it through a unique_ptr.
struct Simulator::Impl : LinkEvents {
    // Adapters from the line model's two outputs.
    struct HostWire : LineSink {
        Impl& impl;
        explicit HostWire(Impl& i) : impl(i) {}
        void lineBytes(const uint8_t* data, size_t len) override { impl.writeToHost(data, len); }
    };
    struct ReaderInput : LineSink {
        Impl& impl;
        explicit ReaderInput(Impl& i) : impl(i) {}
        void lineBytes(const uint8_t* data, size_t len) override { impl.decode(data, len); }
    };
    struct Delayed {
        Clock::time_point due;
        Bytes response;
    };
    // Work scheduled through sendPackets() or runAt().
    struct Timed {
        // When action is set, runTimed() runs it and ignores packets.
        Clock::time_point due;
        std::vector<Bytes> packets;
        std::function<void()> action;
    };

    // The parameter is moved into options first, as options is declared before capture and
    // readerBaud, whose initialisers read the member. A bad baud rate throws here, so no Simulator
    // comes into being.
    explicit Impl(SimulatorOptions o)
        : options(std::move(o)), capture(options.captureBytes), readerBaud(options.readerBaud) {
        checkReaderBaud(options.readerBaud);
    }

    // --- shared with other threads -----------------------------------------
    SimulatorOptions options;
    ReaderModel model;
    mutable std::mutex mutex;
    // Used with mutex; notified when a record is added, when the link changes and at the end of
    // stop().
    std::condition_variable changed;
    std::vector<Record> records;
    Bytes received, sent;
    std::atomic<bool> capture;
    // The three callbacks are held by shared_ptr so that the simulator's thread can copy the
    // pointer under the mutex and call it unlocked. A callback may then use Simulator methods that
    // lock, and replacing it does not destroy one that is still running.
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<const RecordObserver> observer;
    std::shared_ptr<const FrameFilter> filter;
    // Mirrors whether filter is set, so that onDecodedFrame() need not lock for each frame when
    // there is none.
    std::atomic<bool> filtered{false};
    // Inbox for sendPackets() and runAt(); applyCommands() moves its items into timed, which only
    // the simulator's thread touches while it runs.
    std::vector<Timed> newTimed;
    // Request code to return code and number of answers still to override.
    std::map<uint8_t, std::pair<uint8_t, int>> overrides;
    std::map<uint8_t, int> drops;  // answers still to drop, by request code
    bool up = false;
    int upCount = 0;
    bool resetRequested = false;
    // Settings waiting to be applied. A second call before the thread picks one up replaces the
    // first.
    std::optional<LineSettings> newLine;
    std::optional<bool> newActiveHandshake;

    std::atomic<bool> silent{false};
    std::atomic<int> dropFrames{0};
    std::atomic<int> dropAcks{0};
    std::atomic<int> corruptClass{kNoCorruption};
    std::atomic<int64_t> delayMs{0};
    std::atomic<uint32_t> readerBaud{0};

    // --- owned by the simulator's thread (while it runs) --------------------
    std::unique_ptr<Pty> pty;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    HostWire hostWire{*this};
    ReaderInput readerInput{*this};
    std::unique_ptr<LineModel> line;
    std::unique_ptr<ReaderLink> link;
    // Decoder and chain keep their state between reads, since a read can end in the middle of a
    // frame and a record can span several packets.
    FrameDecoder decoder;
    ChainAssembler chain;
    // Sorted by due time, so the front is the next to send.
    std::deque<Delayed> delayed;
    // Items with the same due time run in the order they were inserted, which multimap guarantees.
    std::multimap<Clock::time_point, Timed> timed;
    // Output the pty did not take yet, oldest byte first. While it is not empty, run() also polls
    // for room to write.
    Bytes unwritten;
    // Read once before the timers and again after ppoll, so that all work in one step sees the
    // same time.
    Clock::time_point now;
    std::array<uint8_t, kMaxEncodedFrame> frameBuf{};

    void start();
    void stop();
    void wake();
    void run();
    void applyCommands();
    void runTimers();
    std::optional<Clock::time_point> nextDeadline() const;
    void readInput();
    void updateLineSpeeds();
    void flushUnwritten();
    void writeToHost(const uint8_t* data, size_t len);
    void decode(const uint8_t* data, size_t len);
    void onDecodedFrame(const uint8_t* frame, size_t len);
    void onRecord(const Bytes& record);
    std::optional<Bytes> respond(const Bytes& record);
    bool takeDrop(uint8_t code);
    void sendResponse(const Bytes& response);
    bool passesFilter(const uint8_t* frame, size_t len);
    void runTimed(Timed& item);
    void notifyObserver(RecordDirection dir, const Bytes& record);

    // LinkEvents, on the simulator's thread.
    void sendFrame(uint8_t control, const uint8_t* payload, size_t len) override;
    void packetReceived(const uint8_t* packet, size_t len) override;
    void linkChanged(bool isUp) override;
};

// Does nothing if the thread has been started and not yet stopped. Records, captured bytes,
// overrides and drops from an earlier run are kept; link state, queued output and scheduled work
// start afresh.
void Simulator::Impl::start() {
    if (thread.joinable()) return;
    pty = std::make_unique<Pty>();
    if (options.controllingTerminal) pty->makeControllingTerminal();
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        pty.reset();
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    LineSettings lineSettings;
    bool active;
    {
        // Settings handed in while no thread ran are taken here instead of in applyCommands(), and
        // stored in options so that a later start uses them too. Work scheduled before the start
        // is discarded, so sendPackets() and runAt() must come after it.
        std::lock_guard lock(mutex);
        lineSettings = newLine.value_or(options.line);
        options.line = lineSettings;
        active = newActiveHandshake.value_or(options.activeHandshake);
        options.activeHandshake = active;
        newLine.reset();
        newActiveHandshake.reset();
        newTimed.clear();
        resetRequested = false;
        up = false;
        upCount = 0;
    }
    // The line comes before the link, because whatever the link sends goes through sendFrame() to
    // the line.
    line = std::make_unique<LineModel>(hostWire, readerInput, lineSettings);
    link = std::make_unique<ReaderLink>(*this);
    decoder.reset();
    chain.reset();
    delayed.clear();
    timed.clear();
    unwritten.clear();
    now = Clock::now();
    if (active) link->setActiveHandshake(true, now);
    // Must be cleared before the thread begins: left true from an earlier stop(), it would end the
    // loop in run() at once.
    stopping = false;
    thread = std::thread([this] { run(); });
}

// Must not be called from a handler, observer or scheduled action, since the simulator's thread
// cannot join itself.
void Simulator::Impl::stop() {
    if (!thread.joinable()) return;
    // Set before the wake-up; the other way round, the thread could see the old value and go back
    // to sleep, perhaps with no deadline to end the wait.
    stopping = true;
    wake();
    thread.join();
    ::close(wakeFd);
    wakeFd = -1;
    // Torn down only after the join, when nothing else uses them, and in the reverse order of
    // their creation.
    link.reset();
    line.reset();
    pty.reset();
    timed.clear();
    // Taken only after the join: the thread may need the mutex to finish its last pass, and
    // holding it while joining would deadlock.
    std::lock_guard lock(mutex);
    newTimed.clear();
    up = false;
    changed.notify_all();
}

// Writes add up in the eventfd's counter, so several wake-ups before the thread reads it merge
// into one. The result can be ignored: a write is refused with EAGAIN only when the counter is
// full, and then the descriptor is readable anyway.
void Simulator::Impl::wake() {
    if (wakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

void Simulator::Impl::run() {
    while (!stopping) {
        now = Clock::now();
        applyCommands();
        runTimers();

        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        // Computed after commands and timers have run, so that work they added counts. Without any
        // deadline the pointer stays null and ppoll waits until a descriptor is ready.
        if (auto deadline = nextDeadline()) {
            // A deadline already past gives 0, that is, a poll without waiting; ppoll rejects a
            // negative timeout. The clock is read again because the timers above took time. 1.5 s
            // left becomes tv_sec 1 and tv_nsec 500,000,000.
            const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeoutPtr = &timeout;
        }
        // POLLOUT is asked for only while output waits; otherwise ppoll would return at once
        // whenever the pty has room, and the loop would spin.
        pollfd fds[2] = {
            {pty->master(), static_cast<short>(POLLIN | (unwritten.empty() ? 0 : POLLOUT)), 0},
            {wakeFd, POLLIN, 0},
        };
        if (::ppoll(fds, 2, timeoutPtr, nullptr) < 0) continue;  // EINTR
        now = Clock::now();
        // The read sets the counter back to 0, without which ppoll would keep returning. The
        // commands themselves are picked up at the top of the next pass.
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
        }
        if (fds[0].revents & POLLOUT) flushUnwritten();
        if (fds[0].revents & POLLIN) readInput();
    }
}

// Takes everything in one locked step and applies it unlocked, because the link can call back into
// linkChanged(), which locks the same mutex.
void Simulator::Impl::applyCommands() {
    bool reset;
    std::optional<LineSettings> lineSettings;
    std::optional<bool> active;
    std::vector<Timed> scheduled;
    {
        std::lock_guard lock(mutex);
        reset = std::exchange(resetRequested, false);
        lineSettings = std::exchange(newLine, std::nullopt);
        active = std::exchange(newActiveHandshake, std::nullopt);
        scheduled.swap(newTimed);
    }
    for (Timed& t : scheduled) {
        const Clock::time_point due = t.due;
        timed.emplace(due, std::move(t));
    }
    // The line settings go first, so that anything the link sends for the handshake or the reset
    // already passes under them.
    if (lineSettings) line->configure(*lineSettings);
    if (active) link->setActiveHandshake(*active, now);
    if (reset) link->requestReset(now);
}

void Simulator::Impl::runTimers() {
    // Runs before the delayed answers: if the timer takes the link down, linkChanged() clears them
    // and none is sent on the wrong link.
    link->onTimer(now);
    while (!delayed.empty() && delayed.front().due <= now) {
        // Moved out and popped before sending, since linkChanged() may clear the queue while the
        // link works, which would leave a reference to the front dangling.
        Bytes response = std::move(delayed.front().response);
        delayed.pop_front();
        sendResponse(response);
    }
    // An action that calls runAt() adds to newTimed, not to this map, so even one that reschedules
    // itself for a past time cannot keep this loop going; it runs in the next pass.
    while (!timed.empty() && timed.begin()->first <= now) {
        Timed item = std::move(timed.begin()->second);
        timed.erase(timed.begin());
        runTimed(item);
    }
    line->release(now);
}

// Exceptions from an action are caught and printed, because one that left the thread's function
// would end the process.
void Simulator::Impl::runTimed(Timed& item) {
    if (item.action) {
        try {
            item.action();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tollrdr-sim: a scheduled action failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "tollrdr-sim: a scheduled action failed\n");
        }
        return;
    }
    // Separate from chain, which may hold part of a record from the host. Only the result of the
    // last packet counts: if the first of two returns false and the second true, the observer sees
    // one joined record, and if the last leaves the chain open it sees none. The packets are
    // queued unchanged either way, so a test can send a broken chain.
    ChainAssembler joined;
    bool complete = false;
    for (const Bytes& p : item.packets) complete = joined.add(p.data(), p.size());
    if (complete) notifyObserver(RecordDirection::Response, joined.record());
    for (const Bytes& p : item.packets) link->queuePacket(p.data(), p.size(), now);
}

// Both queues are sorted, so their first entries are enough. An empty result means that nothing is
// scheduled.
std::optional<Clock::time_point> Simulator::Impl::nextDeadline() const {
    std::optional<Clock::time_point> next = link->nextDeadline();
    earliest(next, line->nextDeadline());
    if (!delayed.empty()) earliest(next, delayed.front().due);
    if (!timed.empty()) earliest(next, timed.begin()->first);
    return next;
}

void Simulator::Impl::readInput() {
    std::array<uint8_t, 4096> buf;
    // A bounded number of reads per wake-up keeps timers running under a
    // flood of input.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::read(pty->master(), buf.data(), buf.size());
        if (n <= 0) return;  // EAGAIN: drained
        if (capture) {
            std::lock_guard lock(mutex);
            if (capture) received.insert(received.end(), buf.data(), buf.data() + n);
        }
        // Done for each chunk before the line sees it, so the bytes are judged by the speeds the
        // host has set at that moment.
        updateLineSpeeds();
        line->receiveFromHost(buf.data(), static_cast<size_t>(n), now);
        // A short read means the pty is drained, which saves a further call; a full buffer may
        // have more behind it.
        if (static_cast<size_t>(n) < buf.size()) return;
    }
}

// The host's speeds as it set them on its side of the pty: the master's
// termios are the slave's.
void Simulator::Impl::updateLineSpeeds() {
    // With a reader rate of 0 the speeds are cleared once and then left alone. If tcgetattr fails,
    // the last known speeds stay. For a reader at 9600 and a host with output 19200 and input B0,
    // the line gets 9600, 19200 and 19200.
    const uint32_t reader = readerBaud.load();
    if (reader == 0) {
        if (line->speeds().reader != 0) line->setSpeeds({});
        return;
    }
    termios tio{};
    if (::tcgetattr(pty->master(), &tio) != 0) return;
    const speed_t out = ::cfgetospeed(&tio);
    const speed_t in = ::cfgetispeed(&tio);
    const uint32_t transmit = baudOf(out);
    // An input speed of 0 means "the same as the output speed".
    const uint32_t receive = in == B0 ? transmit : baudOf(in);
    line->setSpeeds({reader, transmit, receive});
}

// Bytes are captured before the write, so bytesSent() also includes those dropped later because
// the buffer is full.
void Simulator::Impl::writeToHost(const uint8_t* data, size_t len) {
    if (capture) {
        std::lock_guard lock(mutex);
        if (capture) sent.insert(sent.end(), data, data + len);
    }
    size_t done = 0;
    // Written directly only when nothing waits, as new bytes would otherwise overtake older ones.
    // If the pty takes 6 of 10 bytes, the last 4 are queued; if the write fails, all 10 are.
    if (unwritten.empty()) {
        const ssize_t n = ::write(pty->master(), data, len);
        if (n > 0) done = static_cast<size_t>(n);
    }
    // The remainder is kept whole or dropped whole. With 1,048,570 bytes waiting, 10 more would
    // make 1,048,580, above the limit of 1,048,576, so all 10 are lost.
    if (done < len && unwritten.size() + (len - done) <= kMaxUnwritten) {
        unwritten.insert(unwritten.end(), data + done, data + len);
    }
}

void Simulator::Impl::flushUnwritten() {
    // A partial write removes only what was taken; after a failure everything stays for the next
    // POLLOUT.
    const ssize_t n = ::write(pty->master(), unwritten.data(), unwritten.size());
    if (n > 0) unwritten.erase(unwritten.begin(), unwritten.begin() + n);
}

void Simulator::Impl::decode(const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (decoder.feed(data[i])) onDecodedFrame(decoder.frame(), decoder.frameLength());
    }
}

void Simulator::Impl::onDecodedFrame(const uint8_t* frame, size_t len) {
    // Silence is tested first, so frames lost to it do not use up the drop counter. Frames dropped
    // here never reach the filter.
    if (silent || takeOne(dropFrames)) return;
    if (filtered && !passesFilter(frame, len)) return;
    // 0 copies loses the frame and more than 1 repeats it, so the link sees the same frame several
    // times.
    const int copies = line->incomingFrameCopies();
    for (int i = 0; i < copies; ++i) link->onFrame(frame, len, now);
}

void Simulator::Impl::sendFrame(uint8_t control, const uint8_t* payload, size_t len) {
    if (silent) return;
    if ((control & kCtrlClassMask) == kCtrlAck && takeOne(dropAcks)) return;
    bool corrupt = false;
    int which = corruptClass.load();
    if (which != kNoCorruption && inClass(static_cast<FrameClass>(which), control)) {
        // Clears the request only if it still names the class just read. If a test set another
        // class in between, the exchange fails, this frame goes out intact and the new request
        // stays armed.
        corrupt = corruptClass.compare_exchange_strong(which, kNoCorruption);
    }
    const size_t n = encodeFrame(control, payload, len, frameBuf.data(), corrupt);
    // The host may have changed its speeds since its last input, so they are read again before
    // sending.
    updateLineSpeeds();
    line->sendToHost(frameBuf.data(), n, now);
}

void Simulator::Impl::packetReceived(const uint8_t* packet, size_t len) {
    if (chain.add(packet, len)) onRecord(chain.record());
}

void Simulator::Impl::linkChanged(bool isUp) {
    // The packets of a half-received record belong to the old link and must not be joined with
    // those of the new one.
    chain.reset();
    delayed.clear();  // answers meant for the old link would confuse the new one
    std::lock_guard lock(mutex);
    up = isUp;
    if (isUp) ++upCount;
    changed.notify_all();
}

// The record must not be empty, since its first byte is taken as the request code. It is stored
// before the answer is made, so waitForRecords() can return before the answer has been sent.
void Simulator::Impl::onRecord(const Bytes& record) {
    {
        std::lock_guard lock(mutex);
        records.push_back(Record{record, now});
        changed.notify_all();
    }
    notifyObserver(RecordDirection::Request, record);
    std::optional<Bytes> response;
    try {
        response = respond(record);
    } catch (const std::exception& e) {
        // A failing test handler or card must not take the reader down.
        std::fprintf(stderr, "tollrdr-sim: answering request %02X failed: %s\n", record[0],
                     e.what());
        return;
    } catch (...) {
        std::fprintf(stderr, "tollrdr-sim: answering request %02X failed\n", record[0]);
        return;
    }
    if (!response || response->empty()) return;
    // Asked only once there is an answer: the handler, override or model has already done its
    // work, and requests that get no answer do not use up a drop.
    if (takeDrop(record[0])) return;
    const auto delay = std::chrono::milliseconds(delayMs.load());
    if (delay.count() <= 0) {
        sendResponse(*response);
        return;
    }
    const Clock::time_point due = now + delay;
    // Inserts after entries with the same due time, so these keep their order. A shorter delay set
    // later can overtake: an answer made at 0 ms with 500 ms delay is due at 500, one made at 50
    // ms with 100 ms delay at 150, and the second goes first.
    auto at = std::upper_bound(delayed.begin(), delayed.end(), due,
                               [](Clock::time_point t, const Delayed& d) { return t < d.due; });
    delayed.insert(at, Delayed{due, std::move(*response)});
}

std::optional<Bytes> Simulator::Impl::respond(const Bytes& record) {
    std::shared_ptr<const Handler> h;
    {
        std::lock_guard lock(mutex);
        h = handler;
    }
    if (h && *h) {
        // No value from the handler passes the request on; an empty answer ends the search here,
        // and onRecord() then sends nothing.
        if (auto own = (*h)(record)) return own;
    }
    {
        std::lock_guard lock(mutex);
        auto it = overrides.find(record[0]);
        if (it != overrides.end()) {
            // Read before the entry may be erased. With a count of 2, the first use leaves 1 and
            // the second reaches 0 and removes the entry. The model is not asked, so an overridden
            // request does not change its state.
            const uint8_t rc = it->second.first;
            if (--it->second.second <= 0) overrides.erase(it);
            return Bytes{record[0], rc};
        }
    }
    return model.answer(record);
}

// True when this answer is one to drop: the request was taken (and
// acknowledged on the link), its answer is never sent.
bool Simulator::Impl::takeDrop(uint8_t code) {
    std::lock_guard lock(mutex);
    auto it = drops.find(code);
    if (it == drops.end()) return false;
    if (--it->second <= 0) drops.erase(it);
    return true;
}

// The observer is told at the time of sending: a delayed answer shows up when its delay ends, a
// dropped one or one cleared by a link change not at all.
void Simulator::Impl::sendResponse(const Bytes& response) {
    notifyObserver(RecordDirection::Response, response);
    for (const Bytes& packet : splitRecord(response)) {
        link->queuePacket(packet.data(), packet.size(), now);
    }
}

bool Simulator::Impl::passesFilter(const uint8_t* frame, size_t len) {
    std::shared_ptr<const FrameFilter> f;
    {
        std::lock_guard lock(mutex);
        f = filter;
    }
    // The filter can be gone although filtered was true a moment ago, if a test removed it in
    // between; the frame then passes.
    return !f || !*f || (*f)(frame, len);
}

void Simulator::Impl::notifyObserver(RecordDirection dir, const Bytes& record) {
    std::shared_ptr<const RecordObserver> obs;
    {
        std::lock_guard lock(mutex);
        obs = observer;
    }
    if (obs && *obs) (*obs)(dir, record);
}

// --- Simulator ------------------------------------------------------------------

Simulator::Simulator() : Simulator(SimulatorOptions{}) {}

Simulator::Simulator(SimulatorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { stop(); }

void Simulator::start() { impl_->start(); }

void Simulator::stop() { impl_->stop(); }

// Turns false as soon as stop() sets its flag, before the thread has ended.
bool Simulator::running() const { return impl_->thread.joinable() && !impl_->stopping; }

// Empty before start() and after stop(). Each start creates a new pty, so the path must be read
// again after a restart.
std::string Simulator::devicePath() const {
    return impl_->pty ? impl_->pty->slavePath() : std::string();
}

std::string Simulator::deviceName() const {
    return impl_->pty ? impl_->pty->slaveName() : std::string();
}

ReaderModel& Simulator::model() { return impl_->model; }

std::vector<Record> Simulator::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

size_t Simulator::recordCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.size();
}

void Simulator::clearRecords() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

// n is the total held, not the number of new ones: with 3 records stored, waiting for one more
// takes n = 4 or a clearRecords() first. The result holds all records, which can be more than n.
std::optional<std::vector<Record>> Simulator::waitForRecords(size_t n,
                                                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->records.size() >= n; })) {
        return std::nullopt;
    }
    return impl_->records;
}

Bytes Simulator::bytesReceived() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

Bytes Simulator::bytesSent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sent;
}

void Simulator::clearBytes() {
    std::lock_guard lock(impl_->mutex);
    impl_->received.clear();
    impl_->sent.clear();
}

// Turning capture off keeps the bytes collected so far; clearBytes() removes them.
void Simulator::setCaptureBytes(bool on) { impl_->capture = on; }

// An empty function removes the handler. The simulator's thread may still be inside the old one
// when this returns, as it works on its own copy of the pointer.
void Simulator::setHandler(Handler handler) {
    auto h = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(h);
}

void Simulator::setRecordObserver(RecordObserver observer) {
    auto o = observer ? std::make_shared<const RecordObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(o);
}

void Simulator::setFrameFilter(FrameFilter filter) {
    auto f = filter ? std::make_shared<const FrameFilter>(std::move(filter)) : nullptr;
    std::lock_guard lock(impl_->mutex);
    impl_->filtered = f != nullptr;
    impl_->filter = std::move(f);
}

// A due time already past means the next pass of the thread. The wake-up comes after the lock is
// released, so the thread does not wake only to wait for the mutex.
void Simulator::sendPackets(std::vector<Bytes> packets, Clock::time_point due) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->newTimed.push_back(Impl::Timed{due, std::move(packets), nullptr});
    }
    impl_->wake();
}

// The action runs on the simulator's thread, so a slow one holds up all timers and line traffic.
void Simulator::runAt(Clock::time_point due, std::function<void()> action) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->newTimed.push_back(Impl::Timed{due, {}, std::move(action)});
    }
    impl_->wake();
}

void Simulator::setSilent(bool silent) { impl_->silent = silent; }

// Replaces the count left from an earlier call instead of adding to it; a negative n counts as 0.
void Simulator::dropNextFrames(int n) { impl_->dropFrames = std::max(0, n); }

void Simulator::dropNextAcks(int n) { impl_->dropAcks = std::max(0, n); }

void Simulator::sendResetRequest() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->resetRequested = true;
    }
    impl_->wake();
}

// There is room for one request only: a second call before a matching frame is sent replaces the
// first.
void Simulator::corruptNextChecksum(FrameClass which) {
    impl_->corruptClass = static_cast<int>(which);
}

// Applies to answers made from now on; those already waiting keep their due time.
void Simulator::setResponseDelay(std::chrono::milliseconds delay) {
    impl_->delayMs = std::max<int64_t>(0, delay.count());
}

// A new call replaces both the code and the uses left; times of 0 or less removes the override.
void Simulator::overrideReturnCode(uint8_t requestCode, uint8_t returnCode, int times) {
    std::lock_guard lock(impl_->mutex);
    if (times <= 0) {
        impl_->overrides.erase(requestCode);
    } else {
        impl_->overrides[requestCode] = {returnCode, times};
    }
}

void Simulator::dropAnswers(uint8_t requestCode, int times) {
    std::lock_guard lock(impl_->mutex);
    if (times <= 0) {
        impl_->drops.erase(requestCode);
    } else {
        impl_->drops[requestCode] = times;
    }
}

void Simulator::setLine(const LineSettings& settings) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->newLine = settings;
    }
    impl_->wake();
}

void Simulator::setActiveHandshake(bool on) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->newActiveHandshake = on;
    }
    impl_->wake();
}

// A bad rate throws before anything is stored. No wake-up is needed, since updateLineSpeeds()
// reads the value at the next input or frame sent.
void Simulator::setReaderBaud(uint32_t baud) {
    checkReaderBaud(baud);
    impl_->readerBaud = baud;
}

uint32_t Simulator::readerBaud() const { return impl_->readerBaud; }

bool Simulator::linkUp() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->up;
}

// Returns at once if the link is already up, so compare linkUpCount() to notice that it went down
// and came up again.
bool Simulator::waitLinkUp(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_until(lock, deadline, [&] { return impl_->up; });
}

// Counts from the last start() and keeps its value after stop().
int Simulator::linkUpCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upCount;
}

}  // namespace tollrdr::sim

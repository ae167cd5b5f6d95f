// Replaying a lane's trace: a session traced at LogLevel 2 against the
// simulator is played back by a fresh simulator (tollrdr_sim/replay.h) on a
// second port of the same lane, and the same lane transaction meets the
// same reader: the same results call by call and the same request records
// on the wire; where the field had a wrong key, a slow card, a time-out and
// a reset of the link, the same failures at the same steps, as late as in
// the field; a lane that sends another request than the trace holds gets
// the model's answer, or none in strict mode, and the replay goes on.
#include "tollrdr_sim/replay.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "lane_harness.h"
#include "tollrdr_sim/cpc_card.h"
#include "tollrdr_sim/lane_files.h"
#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/processor_card.h"
#include "tollrdr_sim/psam.h"
#include "tollrdr_sim/record_codes.h"
#include "tollrdr_sim/record_text.h"
#include "tollrdr_sim/trace_reader.h"

namespace tollrdr::itest {
namespace {

using Clock = std::chrono::steady_clock;
namespace request = sim::request;

// The results of a lane's calls, one line each: the call, its result, its
// outputs and, for a failure, the handle's last error; and how long each
// call took.
class Calls {
public:
    explicit Calls(const Api& api) : api_(api) {}

    // `fn` makes the call and may fill its output text; `handle` is asked
    // for its last error when the call failed (0: not).
    int call(const std::string& name, int handle, const std::function<int(std::string&)>& fn) {
        const auto start = Clock::now();
        std::string out;
        const int rc = fn(out);
        took_.push_back(Clock::now() - start);
        std::string line = name + " -> " + std::to_string(rc);
        if (!out.empty()) line += " " + out;
        if (rc < 0 && handle > 0)
            line += " (last error " + std::to_string(api_.JT_GetLastError(handle)) + ")";
        lines_.push_back(line);
        return rc;
    }

    const std::vector<std::string>& lines() const { return lines_; }
    Clock::duration took(size_t i) const { return took_.at(i); }
    const Api& api() const { return api_; }

private:
    const Api& api_;
    std::vector<std::string> lines_;
    std::vector<Clock::duration> took_;
};

int openReader(Calls& c, const std::string& port) {
    std::string name = port;
    return c.call("JT_OpenReader", 0,
                  [&](std::string&) { return c.api().JT_OpenReader(0, name.data()); });
}

void readerVersion(Calls& c, int h) {
    c.call("JT_ReaderVersion", h, [&](std::string& out) {
        char id[100] = {}, iface[100] = {};
        const int rc = c.api().JT_ReaderVersion(h, id, sizeof id, iface, sizeof iface);
        out = std::string(id) + " " + iface;
        return rc;
    });
}

void leds(Calls& c, int h, unsigned char red, unsigned char green) {
    c.call("JT_LEDDisplay", h,
           [&](std::string&) { return c.api().JT_LEDDisplay(h, red, green, TOLLRDR_LED_OFF); });
}

void beep(Calls& c, int h) {
    c.call("JT_AudioControl", h, [&](std::string&) { return c.api().JT_AudioControl(h, 1, 0); });
}

void openCard(Calls& c, int h) {
    c.call("JT_OpenCard", h, [&](std::string& out) {
        int place = 0;
        char serial[9] = {};
        const int rc = c.api().JT_OpenCard(h, &place, serial);
        out = serial;
        return rc;
    });
}

void loadKey(Calls& c, int h, std::string key) {
    c.call("JT_LoadKey " + key, h,
           [&](std::string&) { return c.api().JT_LoadKey(h, 0, 1, key.data()); });
}

void readBlock(Calls& c, int h, int block) {
    c.call("JT_ReadBlock " + std::to_string(block), h, [&](std::string& out) {
        char data[33] = {};
        const int rc = c.api().JT_ReadBlock(h, 0, block, data);
        out = data;
        return rc;
    });
}

void writeBlock(Calls& c, int h, int block, std::string data) {
    c.call("JT_WriteBlock " + std::to_string(block), h,
           [&](std::string&) { return c.api().JT_WriteBlock(h, 0, block, data.data()); });
}

void cpuCommand(Calls& c, int h, std::string apdu) {
    c.call("JT_CPUCommand " + apdu, h, [&](std::string& out) {
        unsigned char reply[600] = {};
        int len = 0;
        const int rc =
            c.api().JT_CPUCommand(h, apdu.data(), static_cast<int>(apdu.size()), reply, &len);
        out = reinterpret_cast<char*>(reply);
        return rc;
    });
}

void closeCard(Calls& c, int h) {
    c.call("JT_CloseCard", h, [&](std::string&) { return c.api().JT_CloseCard(h); });
}

void closeReader(Calls& c, int h) {
    c.call("JT_CloseReader", 0, [&](std::string&) { return c.api().JT_CloseReader(h); });
}

void cardResult(Calls& c, const std::string& name, int h, const std::function<int()>& fn) {
    c.call(name, h, [&](std::string&) { return fn(); });
}

// The M1 lane transaction: open, versions, LEDs and beep, open the card,
// read block 4, write it, read it back, close.
void m1Transaction(Calls& c, const std::string& port) {
    const int h = openReader(c, port);
    readerVersion(c, h);
    leds(c, h, TOLLRDR_LED_FLASH, TOLLRDR_LED_OFF);
    beep(c, h);
    openCard(c, h);
    loadKey(c, h, "FFFFFFFFFFFF");
    readBlock(c, h, 4);
    writeBlock(c, h, 4, "0123456789ABCDEF0011223344556677");
    readBlock(c, h, 4);
    leds(c, h, TOLLRDR_LED_OFF, TOLLRDR_LED_ON);
    closeCard(c, h);
    closeReader(c, h);
}

// The CPC lane transaction: open reader and pass card, its identity, the
// PSAM's start-up, both authentications, the trace file written and read
// back, close.
void cpcTransaction(Calls& c, const std::string& port) {
    const Api& a = c.api();
    const int h = openReader(c, port);
    readerVersion(c, h);
    openCard(c, h);
    cardResult(c, "SelectMF", h, [&] { return a.SelectMF(h); });
    c.call("read_cpc_mf", h, [&](std::string& out) {
        unsigned char issuer[8], appNo[8], b16[1], b17[4], b21[4], sf0[1], sf1[1];
        const int rc = a.read_cpc_mf(h, issuer, appNo, b16, b17, b21, sf0, sf1);
        out = sim::hexText(issuer, 8) + " " + sim::hexText(appNo, 8);
        return rc;
    });
    c.call("JT_SamReset", h, [&](std::string&) { return a.JT_SamReset(h, 2, 0); });
    cardResult(c, "psamStartUp", h, [&] { return a.psamStartUp(h); });
    cardResult(c, "card_extend_auth", h, [&] { return a.card_extend_auth(h); });
    cardResult(c, "card_extend_auth2", h, [&] { return a.card_extend_auth2(h); });
    cardResult(c, "SelectDF", h, [&] { return a.SelectDF(h); });
    unsigned char entry[16] = {0x20, 0x25, 0x12, 0x22, 0x10, 0x30, 0x00, 0x01,
                               0x47, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    cardResult(c, "write_cpc_tracefile", h, [&] { return a.write_cpc_tracefile(h, 0, entry, 16); });
    c.call("read_cpc_tracefile", h, [&](std::string& out) {
        unsigned char back[16] = {};
        const int rc = a.read_cpc_tracefile(h, 0, back, 16);
        out = sim::hexText(back, sizeof back);
        return rc;
    });
    closeCard(c, h);
    closeReader(c, h);
}

// A lane set up for a replay: tracing at level 2 (the level whose lines a
// replay reads back) and `extraReaders` readers besides the field's COM1,
// the desk's COM2 first.
LaneConfig replayConfig(int extraReaders) {
    LaneConfig config;
    config.logLevel = 2;
    config.extraReaders = extraReaders;
    return config;
}

// What the replay says, kept for the test; shared with the simulator's
// thread, which may still speak while the lane closes.
class Notes {
public:
    sim::Replay::Note sink() {
        std::shared_ptr<State> s = state_;
        return [s](const std::string& line) {
            std::lock_guard hold(s->mutex);
            s->lines.push_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard hold(state_->mutex);
        return state_->lines;
    }
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const std::string& l : lines()) n += l.find(part) != std::string::npos;
        return n;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<sim::TraceEvent> traceEvents(const std::string& text) {
    std::istringstream in(text);
    return sim::readTrace(in);
}

sim::ReplayScript scriptOf(const std::string& traceText, int handle) {
    sim::ReplaySelection selection;
    selection.handle = handle;
    return sim::buildReplayScript(traceEvents(traceText), {}, "trace.log", selection);
}

// What crossed the line for one handle as its trace shows it: every record
// (hidden key bytes as **), every frame the lane sent again and every reset
// request of the reader.
std::vector<std::string> lineStory(const std::string& traceText, int handle) {
    std::vector<std::string> out;
    for (const sim::TraceEvent& e : traceEvents(traceText)) {
        if (e.handle != handle) continue;
        if (e.kind == sim::TraceEvent::Kind::Record) {
            std::string hex;
            for (size_t i = 0; i < e.record.size(); ++i) {
                hex += e.isHidden(i) ? "**" : sim::hexText(&e.record[i], 1);
            }
            out.push_back((e.sent ? "-> " : "<- ") + hex);
        } else if (e.kind == sim::TraceEvent::Kind::Link && !e.sent && e.control == 0xC0) {
            out.push_back("<~ reset request");
        } else if (e.kind == sim::TraceEvent::Kind::Resent && e.sent) {
            out.push_back("-> again " + sim::hexText(e.record));
        }
    }
    return out;
}

std::vector<Bytes> requestBytes(const sim::Simulator& s) {
    std::vector<Bytes> out;
    for (const auto& r : s.records()) out.push_back(r.bytes);
    return out;
}

// The reader's world of the variant's lane transaction: an M1 card, or a
// pass card and a PSAM in socket 2 made with the simulator's test keys.
void insertLaneCards(sim::ReaderModel& model, bool cpc) {
    if (!cpc) {
        model.insertCard(std::make_shared<sim::M1Card>());
        return;
    }
    const Bytes identity = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12,
                            0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x01, 0x20, 0x26, 0x01};
    model.insertCard(std::make_shared<sim::CpcCard>(identity, sim::kSimCpcRootKey));
    model.insertSam(1, std::make_shared<sim::Psam>(sim::kSimCpcStartUpKey, sim::kSimCpcRootKey));
}

void writeKeys(const Lane& lane) {
    sim::writeLaneFile(lane.dir(), "cpckeys.ini",
                       sim::keyFileText(sim::kSimCpcStartUpKey, sim::kSimCpcRootKey), true);
}

class ReplayRoundTrip : public VariantLaneTest {};

// The field: COM1, the variant's card kind. The desk: COM2, a fresh
// simulator with no card at all, playing the trace back.
TEST_P(ReplayRoundTrip, SameResultsAndSameRequestsWithoutACardModel) {
    Lane& lane = start(replayConfig(1));
    insertLaneCards(lane.sim(0).model(), isCpc());
    writeKeys(lane);
    auto transaction = isCpc() ? cpcTransaction : m1Transaction;

    Calls field(lane.api());
    transaction(field, "COM1");
    const std::string fieldTrace = fileText(lane.dir() + "trace.log");
    for (const std::string& l : field.lines()) {
        ASSERT_EQ(l.find("-> -"), std::string::npos) << "the field run failed: " << l;
    }

    Notes notes;
    sim::Replay replay(scriptOf(fieldTrace, 1), notes.sink());
    replay.install(lane.sim(1));
    ASSERT_FALSE(lane.sim(1).model().card());
    Calls desk(lane.api());
    transaction(desk, "COM2");

    EXPECT_EQ(desk.lines(), field.lines());
    EXPECT_EQ(requestBytes(lane.sim(1)), requestBytes(lane.sim(0)));
    EXPECT_EQ(replay.progress().played, replay.progress().total);
    EXPECT_EQ(replay.progress().diverged, 0u);
    EXPECT_EQ(notes.count("replay: the lane sent"), 0u);
    EXPECT_EQ(notes.count("played"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lane, ReplayRoundTrip, kAllVariants, variantParamName);

// A trace as lanes bring it back: another reader's calls mixed in (handle 2
// on COM3), a card slow to answer, a wrong sector key (return code 4), a
// read the reader acknowledged and never answered (the lane's 3 s time-out),
// and later an LED request with a reset of the link from the reader in the
// middle of its wait (which ends that call at once). Played back with the
// trace's timing, the transaction fails in the same way at the same steps.
class ReplayFieldTrace : public LaneTest {
protected:
    static constexpr auto kSlowCard = std::chrono::milliseconds(400);
    static constexpr auto kResetInto = std::chrono::milliseconds(1500);

    // Reader 1 on `port`, reader 2 on COM3, calls interleaved.
    static void transaction(Calls& c, const std::string& port) {
        const int h1 = openReader(c, port);
        const int h2 = openReader(c, "COM3");
        leds(c, h2, TOLLRDR_LED_ON, TOLLRDR_LED_OFF);
        openCard(c, h1);                 // 3: slow
        loadKey(c, h1, "A0A1A2A3A4A5");  // not the card's key
        readBlock(c, h1, 4);             // 5: return code 4
        beep(c, h2);
        loadKey(c, h1, "FFFFFFFFFFFF");
        readBlock(c, h1, 4);  // 8: no answer: the time-out
        writeBlock(c, h1, 4, "00112233445566778899AABBCCDDEEFF");
        leds(c, h1, TOLLRDR_LED_OFF, TOLLRDR_LED_ON);  // 10: the link reset meanwhile
        closeCard(c, h1);
        closeReader(c, h2);
        closeReader(c, h1);
    }

    // The field's reader: an M1 card whose open is answered late, no answer
    // to a read with the transport key, and none to an LED request either
    // but a reset of the link.
    static void makeFieldReader(sim::Simulator& s) {
        insertLaneCards(s.model(), false);
        sim::Simulator* reader = &s;
        s.setHandler([reader](const Bytes& r) -> std::optional<Bytes> {
            if (r[0] == request::kOpenCardM1) {
                reader->sendPackets({reader->model().answer(r).value_or(Bytes{})},
                                    Clock::now() + kSlowCard);
                return Bytes{};
            }
            const Bytes transportKey(6, 0xFF);
            if (r[0] == request::kReadBlock && r.size() == 9 &&
                std::equal(transportKey.begin(), transportKey.end(), r.begin() + 2)) {
                return Bytes{};
            }
            if (r[0] == request::kWriteControl) {
                reader->runAt(Clock::now() + kResetInto, [reader] { reader->sendResetRequest(); });
                return Bytes{};
            }
            return std::nullopt;
        });
    }
};

TEST_F(ReplayFieldTrace, FailsTheSameWayAtTheSameStepsWithTheTracesTiming) {
    Lane& lane = start(replayConfig(2));  // COM2: the desk's reader; COM3: the other reader
    makeFieldReader(lane.sim(0));

    Calls field(lane.api());
    transaction(field, "COM1");
    // The trace holds what the test says it holds.
    ASSERT_EQ(field.lines()[5], "JT_ReadBlock 4 -> -2000 (last error 4)");
    ASSERT_EQ(field.lines()[8], "JT_ReadBlock 4 -> -2000 (last error 252)");
    ASSERT_EQ(field.lines()[9], "JT_WriteBlock 4 -> 0");
    ASSERT_EQ(field.lines()[10], "JT_LEDDisplay -> -2000 (last error 252)");
    const std::string fieldTrace = fileText(lane.dir() + "trace.log");

    Notes notes;
    sim::ReplayScript script = scriptOf(fieldTrace, 1);
    script.timing = true;
    sim::Replay replay(std::move(script), notes.sink());
    replay.install(lane.sim(1));
    Calls desk(lane.api());
    transaction(desk, "COM2");

    EXPECT_EQ(desk.lines(), field.lines());
    EXPECT_GE(desk.took(3), kSlowCard - std::chrono::milliseconds(10));
    EXPECT_GE(desk.took(8), std::chrono::milliseconds(2900));  // the lane's 3 s time-out
    EXPECT_GE(desk.took(10), kResetInto - std::chrono::milliseconds(100));  // ended by the reset
    // The same records and the reader's reset at the same place, on the
    // wire and in the desk's own trace.
    EXPECT_EQ(requestBytes(lane.sim(1)), requestBytes(lane.sim(0)));
    const std::string deskTrace = fileText(lane.dir() + "trace.log").substr(fieldTrace.size());
    const std::vector<std::string> story = lineStory(fieldTrace, 1);
    EXPECT_EQ(lineStory(deskTrace, 1), story);
    EXPECT_EQ(std::count(story.begin(), story.end(), "<~ reset request"), 1);
    EXPECT_EQ(lane.sim(1).linkUpCount(), 2);
    EXPECT_EQ(replay.progress().diverged, 0u);
    EXPECT_EQ(notes.count("replay: no answer to ReadBlock"), 1u)
        << ::testing::PrintToString(notes.lines());
    EXPECT_EQ(notes.count("replay: the reader resets the link 15"), 1u)
        << ::testing::PrintToString(notes.lines());
}

// A reader that missed the first frame of a beep (the lane sent it again
// after an enquiry) and fell silent for a second at an LED request (the
// lane's enquiries unanswered until then): played back with timing, the
// lane meets both again.
class ReplayLinkEvents : public LaneTest {};

TEST_F(ReplayLinkEvents, AMissedFrameAndASilenceHappenAgain) {
    Lane& lane = start(replayConfig(1));
    sim::Simulator& field = lane.sim(0);
    struct Misses {
        std::mutex mutex;
        bool beepMissed = false;
        std::optional<Clock::time_point> silentUntil;
    };
    auto misses = std::make_shared<Misses>();
    field.setFrameFilter([misses](const uint8_t* frame, size_t len) {
        std::lock_guard hold(misses->mutex);
        const auto now = Clock::now();
        if (misses->silentUntil && now < *misses->silentUntil) return false;
        const bool data = len > 1 && (frame[0] & 0xC0) == 0;
        if (data && frame[1] == request::kWriteBlinkControl && !misses->beepMissed) {
            misses->beepMissed = true;
            return false;
        }
        if (data && frame[1] == request::kWriteControl && !misses->silentUntil) {
            misses->silentUntil = now + std::chrono::milliseconds(1000);
            return false;
        }
        return true;
    });
    auto transaction = [](Calls& c, const std::string& port) {
        const int h = openReader(c, port);
        beep(c, h);
        c.call("JT_LEDDisplay", h, [&](std::string&) {
            return c.api().JT_LEDDisplay(h, TOLLRDR_LED_KEEP, TOLLRDR_LED_ON, TOLLRDR_LED_KEEP);
        });
        closeReader(c, h);
    };
    Calls fieldCalls(lane.api());
    transaction(fieldCalls, "COM1");
    const std::string fieldTrace = fileText(lane.dir() + "trace.log");
    const std::vector<std::string> story = lineStory(fieldTrace, 1);
    ASSERT_EQ(std::count(story.begin(), story.end(), "-> again 050801"), 1)
        << ::testing::PrintToString(story);

    sim::ReplayScript script = scriptOf(fieldTrace, 1);
    script.timing = true;
    sim::Replay replay(std::move(script), Notes().sink());
    replay.install(lane.sim(1));
    Calls desk(lane.api());
    transaction(desk, "COM2");

    EXPECT_EQ(desk.lines(), fieldCalls.lines());
    EXPECT_GE(desk.took(2), std::chrono::milliseconds(950));  // the silence
    const std::string deskTrace = fileText(lane.dir() + "trace.log").substr(fieldTrace.size());
    EXPECT_EQ(lineStory(deskTrace, 1), story);
    EXPECT_EQ(replay.progress().played, replay.progress().total);
    EXPECT_EQ(replay.progress().diverged, 0u);
}

// The lane sends SELECT 3F02 where the trace holds SELECT 3F00. The trace's
// next exchange (a READ BINARY only the field's card answered with data)
// still comes from the trace.
class ReplayDivergence : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { lane_.reset(); }
    std::unique_ptr<Lane> lane_;
};

TEST_P(ReplayDivergence, AnotherApduIsToldAndAnsweredByTheModelOrRefused) {
    const bool strict = GetParam();
    lane_ = std::make_unique<Lane>(replayConfig(1));
    Lane& lane = *lane_;
    const std::string selectMf = "00A40000023F00", selectOther = "00A40000023F02";
    const std::string readBinary = "00B0000002";
    auto fieldCard = std::make_shared<sim::ProcessorCard>(sim::ProcessorCard::kDefaultSerial,
                                                          std::set<uint16_t>{0x3F00});
    fieldCard->setResponse(bytes(readBinary), sim::ApduResponse::status(0x9000, {0x11, 0x22}));
    lane.model().insertCard(fieldCard);
    // The desk's own card: the same files, no data behind READ BINARY.
    lane.sim(1).model().insertCard(std::make_shared<sim::ProcessorCard>(
        sim::ProcessorCard::kDefaultSerial, std::set<uint16_t>{0x3F00}));

    auto transaction = [&](Calls& c, const std::string& port, const std::string& select) {
        const int h = openReader(c, port);
        openCard(c, h);
        cpuCommand(c, h, select);
        beep(c, h);  // another request code: the lane waits for no late answer
        cpuCommand(c, h, readBinary);
        closeCard(c, h);
        closeReader(c, h);
    };
    Calls field(lane.api());
    transaction(field, "COM1", selectMf);
    ASSERT_EQ(field.lines()[4], "JT_CPUCommand " + readBinary + " -> 0 11229000");

    Notes notes;
    sim::ReplayScript script = scriptOf(fileText(lane.dir() + "trace.log"), 1);
    script.strict = strict;
    sim::Replay replay(std::move(script), notes.sink());
    replay.install(lane.sim(1));
    Calls desk(lane.api());
    transaction(desk, "COM2", selectOther);

    std::vector<std::string> expected = field.lines();
    expected[2] = strict ? "JT_CPUCommand " + selectOther + " -> -2000 0000 (last error 252)"
                         : "JT_CPUCommand " + selectOther + " -> 0 6A82";
    EXPECT_EQ(desk.lines(), expected);
    EXPECT_EQ(
        notes.count("replay: the lane sent CardApdu apdu=" + selectOther +
                    ", not the trace's next request CardApdu apdu=" + selectMf + " (trace.log:"),
        1u)
        << ::testing::PrintToString(notes.lines());
    EXPECT_EQ(notes.count(strict ? "refused, no answer (strict replay)"
                                 : "answered by the simulator's own model"),
              1u);
    EXPECT_EQ(notes.count("replay: the lane skipped the trace's request CardApdu apdu=" + selectMf),
              1u);
    EXPECT_EQ(replay.progress().diverged, 1u);
    EXPECT_EQ(replay.progress().played, replay.progress().total);
}

INSTANTIATE_TEST_SUITE_P(Replay, ReplayDivergence, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Strict" : "Lenient"; });

}  // namespace
}  // namespace tollrdr::itest

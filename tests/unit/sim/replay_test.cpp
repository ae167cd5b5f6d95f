// The replay on the line, byte for byte: a test plays the lane on the
// simulator's pty while the simulator plays a script back, and sees the
// answers come in the reader's own packets and at its times, a frame the
// reader missed until the lane enquires, a silence that takes nothing, and
// the reader's reset of the link.
#include "tollrdr_sim/replay.h"

#include <gtest/gtest.h>

#include <mutex>

#include "host_port.h"
#include "trace_text.h"

namespace tollrdr::sim {
namespace {

ReplayStep step(Bytes request) {
    ReplayStep s;
    s.request = std::move(request);
    s.where = "case.ini:1";
    return s;
}

ReplayAction respond(Bytes record, long long afterMs = 0, std::vector<size_t> parts = {}) {
    ReplayAction a;
    a.record = std::move(record);
    a.afterMs = afterMs;
    a.parts = std::move(parts);
    return a;
}

ReplayAction reset(long long afterMs) {
    ReplayAction a;
    a.kind = ReplayAction::Kind::Reset;
    a.afterMs = afterMs;
    return a;
}

class ReplayOnTheLine : public ::testing::Test {
protected:
    // Installs the script, starts the simulator and brings the link up.
    void play(std::vector<ReplayStep> steps, bool timing = false) {
        ReplayScript script;
        script.source = "case.ini";
        script.timing = timing;
        script.steps = std::move(steps);
        start(std::make_unique<Replay>(std::move(script), note()));
    }
    // A trace file's exchanges, read as the lane's requests come.
    void playFile(const std::string& path) {
        start(std::make_unique<Replay>(std::make_unique<ReplayTraceFile>(path, ReplaySelection{}),
                                       note()));
    }
    Replay::Note note() {
        return [this](const std::string& line) {
            std::lock_guard hold(mutex_);
            notes_.push_back(line);
        };
    }
    void start(std::unique_ptr<Replay> replay) {
        replay_ = std::move(replay);
        replay_->install(sim_);
        sim_.start();
        host_ = std::make_unique<HostPort>(sim_.devicePath());
        ASSERT_TRUE(host_->ok());
        host_->connect();
        ASSERT_TRUE(sim_.waitLinkUp(1s));
    }
    std::vector<std::string> notes() {
        std::lock_guard hold(mutex_);
        return notes_;
    }

    Simulator sim_;
    std::unique_ptr<Replay> replay_;
    std::unique_ptr<HostPort> host_;
    std::mutex mutex_;
    std::vector<std::string> notes_;
};

TEST_F(ReplayOnTheLine, AnswersInTheReadersPacketsAtTheTracesTime) {
    Bytes record{0xA5, 0x00, 0x90, 0x00, 0x00, 0x6B};
    for (int i = 0; i < 107; ++i) record.push_back(static_cast<uint8_t>(i));
    ReplayStep s = step({0xA5, 0x00, 0x00, 0x01, 0x84});
    s.actions.push_back(respond(record, 300, {100, 14}));
    play({s}, true);
    const auto start = Clock::now();
    host_->sendData(0, {0xA5, 0x00, 0x00, 0x01, 0x84});
    EXPECT_EQ(host_->receive(250ms), std::nullopt);  // not before its time
    const auto first = host_->receive(3s);
    ASSERT_TRUE(first);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(first->size(), 101u);  // control byte and the reader's first packet
    EXPECT_EQ((*first)[1], 0xBC);
    host_->send(0x40);
    const auto second = host_->receive(3s);
    ASSERT_TRUE(second);
    Bytes last{0xA5};
    last.insert(last.end(), record.begin() + 100, record.end());
    EXPECT_EQ(Bytes(second->begin() + 1, second->end()), last);
    EXPECT_EQ(replay_->progress().played, 1u);
}

TEST_F(ReplayOnTheLine, AFrameTheReaderMissedIsTakenWhenTheLaneSendsItAgain) {
    ReplayStep s = step({0x61});
    s.lost = 1;
    s.actions.push_back(respond({0x61, 0x00}));
    play({s});
    host_->send(0x00, {0x61});
    EXPECT_EQ(host_->receive(300ms), std::nullopt);  // no acknowledgement
    host_->send(0x80);
    EXPECT_EQ(host_->receive(), Bytes{0x41});  // nothing accepted yet
    host_->send(0x00, {0x61});
    EXPECT_EQ(host_->receive(), Bytes{0x40});
    EXPECT_EQ(host_->receive(), (Bytes{0x00, 0x61, 0x00}));
    EXPECT_EQ(replay_->progress().played, 1u);
}

TEST_F(ReplayOnTheLine, ASilenceTakesNothingAndItsUnansweredRequestIsPlayedOut) {
    ReplayStep silent = step({0x61});
    silent.silentMs = 400;
    ReplayStep next = step({0x05, 0x08, 0x01});
    next.actions.push_back(respond({0x05, 0x00}));
    play({silent, next});
    const auto start = Clock::now();
    host_->send(0x00, {0x61});
    host_->send(0x80);
    EXPECT_EQ(host_->receive(300ms), std::nullopt);  // neither frame taken
    // Past the silence the reader answers again; the lane starts its link
    // afresh and sends its next request.
    std::optional<Bytes> answer;
    while (!answer && Clock::now() - start < 3s) {
        host_->send(0x80);
        answer = host_->receive(100ms);
    }
    ASSERT_EQ(answer, Bytes{0x41});
    EXPECT_GE(Clock::now() - start, 400ms);
    while (auto more = host_->receive(100ms)) EXPECT_EQ(*more, Bytes{0x41});  // a late enquiry's
    host_->connect();
    ASSERT_TRUE(sim_.waitLinkUp(1s));
    host_->sendData(0, {0x05, 0x08, 0x01});
    EXPECT_EQ(host_->receive(), (Bytes{0x00, 0x05, 0x00}));
    EXPECT_EQ(replay_->progress().played, 2u);
    EXPECT_EQ(replay_->progress().diverged, 0u);
    const auto said = notes();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0],
              "replay: the reader falls silent for 400 ms at the lane's request ResetRF "
              "(case.ini:1), as in the trace");
}

TEST_F(ReplayOnTheLine, TheReaderResetsTheLinkWhereTheTraceSays) {
    ReplayStep s = step({0x61});
    s.actions.push_back(respond({0x61, 0x00}, 20));
    s.actions.push_back(reset(220));
    play({s});  // without timing: the answer at once, the reset 200 ms after it
    const auto start = Clock::now();
    host_->sendData(0, {0x61});
    EXPECT_EQ(host_->receive(), (Bytes{0x00, 0x61, 0x00}));
    host_->send(0x40);
    EXPECT_EQ(host_->receive(3s), Bytes{0xC0});
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_FALSE(sim_.linkUp());
}

// Played from a trace file, exchange by exchange as the requests come: a
// request the lane no longer sends is skipped past, the count holds.
TEST_F(ReplayOnTheLine, PlaysATraceFileAsItsRequestsCome) {
    testing::TraceText t;
    t.call(1, "JT_ResetRF").send(0x00, {0x61}).recv(0x40).recv(0x00, {0x61, 0x00}).send(0x40);
    t.call(1, "JT_LEDDisplay 2, 1 2").send(0x01, {0x04, 0x07, 0x02}).recv(0x41);
    t.recv(0x01, {0x04, 0x00}).send(0x41);
    t.call(1, "JT_Beep 1").send(0x00, {0x05, 0x08, 0x01}).recv(0x40);
    t.recv(0x00, {0x05, 0x00}).send(0x40);
    t.call(1, "JT_ResetRF").send(0x01, {0x61}).recv(0x41).recv(0x01, {0x61, 0x01}).send(0x41);
    const testing::TraceFile file(t.text());
    playFile(file.path());
    host_->sendData(0, {0x61});
    EXPECT_EQ(host_->receive(), (Bytes{0x00, 0x61, 0x00}));
    host_->send(0x40);
    host_->sendData(1, {0x04, 0x07, 0x02});
    EXPECT_EQ(host_->receive(), (Bytes{0x01, 0x04, 0x00}));
    host_->send(0x41);
    host_->sendData(0, {0x61});  // not the trace's buzzer request
    EXPECT_EQ(host_->receive(), (Bytes{0x00, 0x61, 0x01}));
    host_->send(0x40);
    EXPECT_EQ(replay_->progress().played, 4u);
    EXPECT_EQ(replay_->progress().total, 4u);
    EXPECT_EQ(replay_->progress().diverged, 0u);
    EXPECT_EQ(notes(),
              (std::vector<std::string>{
                  "replay: the lane skipped the trace's request BlinkControl devices=buzzer "
                  "duration=1 (" +
                      file.path() + ":12)",
                  "replay: all 4 exchanges of " + file.path() + " played"}));
}

}  // namespace
}  // namespace tollrdr::sim

// Replay scripts built from traces: what each exchange holds (responses
// with their delays and chaining, no answer, the reader's resets, frames it
// missed, its silences), which handle and which span is taken, and the
// times --from/--to accept.
#include "tollrdr_sim/replay_script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "trace_text.h"

namespace tollrdr::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TraceFile;
using testing::TraceText;

// The trace is parsed from memory, and only the events are kept: a test that also wants the notes
// of readTrace has to call it itself with a vector, as the lazy reading test does.
std::vector<TraceEvent> eventsOf(const TraceText& t) {
    std::istringstream in(t.text());
    return readTrace(in);
}

// "field.log" is only a label here, no such file is opened. It comes back in each step's place and
// in the notes and error texts, so the expected strings below depend on it.
ReplayScript scriptOf(const TraceText& t, ReplaySelection selection = {}) {
    return buildReplayScript(eventsOf(t), {}, "field.log", selection);
}

// The mask may be shorter than the bytes, and bytes past its end are shown. With the default empty
// mask nothing is starred, which is how responses are printed.
std::string hex(const Bytes& b, const std::vector<bool>& hidden = {}) {
    std::string out;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        out += (i ? " " : "") + std::string(i < hidden.size() && hidden[i] ? "**" : t);
    }
    return out;
}

// One line per exchange: the request, then what the reader did.
std::vector<std::string> summary(const ReplayScript& s) {
    std::vector<std::string> out;
    for (const ReplayStep& step : s.steps) {
        std::string line = hex(step.request, step.hidden);
        // Zero counts and zero silences leave no text, so an expected line names only what
        // happened in that exchange.
        if (step.lost) line += " | lost " + std::to_string(step.lost);
        if (step.silentMs) line += " | silent " + std::to_string(step.silentMs);
        for (const ReplayAction& a : step.actions) {
            line += " | " + std::to_string(a.afterMs) + " ms ";
            // A reset carries no record, so its text ends here and the record and packet sizes are
            // passed over.
            if (a.kind == ReplayAction::Kind::Reset) {
                line += "reset";
                continue;
            }
            line += hex(a.record);
            if (!a.parts.empty()) {
                line += " in";
                for (size_t p : a.parts) line += " " + std::to_string(p);
            }
        }
        out.push_back(line);
    }
    return out;
}

// A field trace of handle 1 with another reader's calls between.
TraceText fieldTrace() {
    TraceText t;
    t.opened().handshake().call(1, "JT_OpenReader COM1");
    t.send(0x00, {0x01, 0, 0, 0, 0, 0}).recv(0x40).later(5).recv(0x00, {0x01, 0x00}).send(0x40);
    t.call(2, "JT_ResetRF").send(0x00, {0x61}).recv(0x40).recv(0x00, {0x61, 0x00}).send(0x40);
    // A wrong key: return code 4 after 12 ms.
    t.call(1, "ReadBlock 0 4").send(0x01, {0x91, 0x04, 1, 2, 3, 4, 5, 6, 0x00}).recv(0x41);
    t.later(12).recv(0x01, {0x91, 0x04}).send(0x41);
    // Acknowledged and never answered; the reader resets the link 1.5 s on.
    t.call(1, "ReadBlock 0 4").send(0x00, {0x91, 0x04, 1, 2, 3, 4, 5, 6, 0x00}).recv(0x40);
    t.later(1500).recv(0xC0).later(200).handshake();
    // The first frame missed: sent again after an enquiry.
    t.later(1300).call(1, "JT_LEDDisplay 2, 1 2").send(0x00, {0x04, 0x07, 0x02});
    // The enquiry is answered at once, but with 0x41 and not the 0x40 that would acknowledge this
    // frame. The frame is therefore sent again, and the exchange counts as one frame lost, not as
    // a silence.
    t.later(200).send(0x80).recv(0x41).send(0x00, {0x04, 0x07, 0x02}).recv(0x40);
    t.recv(0x00, {0x04, 0x00}).send(0x40);
    // The reader falls silent: enquiries, then the lane restarts its link.
    t.call(1, "JT_ResetRF").send(0x01, {0x61}).later(200).send(0x80).later(4000).send(0xC0);
    t.later(400).recv(0xC1).send(0x41);
    // A response chained in parts of the reader's own size.
    Bytes part{0xBC}, last{0xA5};
    // The first packet is 0xBC and 99 bytes, 100 in all; the last is 0xA5 and 9 bytes, 10 in all.
    for (int i = 0; i < 99; ++i) part.push_back(static_cast<uint8_t>(i));
    for (int i = 0; i < 9; ++i) last.push_back(static_cast<uint8_t>(0x80 + i));
    t.call(1, "JT_CPUCCommand 4 - 00B0").send(0x00, {0xA5, 0, 0, 2, 0x00, 0xB0});
    t.recv(0x40).later(30).recv(0x00, part).send(0x40).recv(0x01, last).send(0x41);
    t.message("Recv(40):<STX> 07 00 A5 00");  // a line cut in the trace
    return t;
}

TEST(ReplayScript, ExchangesHoldWhatTheReaderDid) {
    const ReplayScript s = scriptOf(fieldTrace());
    EXPECT_EQ(s.handle, 1);
    // The reader does send 0xC0 later in this trace, as a reset after an unanswered request. That
    // must not be taken for the way the link is opened, which the lane does here.
    EXPECT_FALSE(s.readerStartsHandshake);
    // The joined record opens with the code 0xA5 once and has 1 + 99 + 9 = 109 bytes. The packets
    // add up to 110, because the second repeats the code byte.
    Bytes chained{0xA5};
    for (int i = 0; i < 99; ++i) chained.push_back(static_cast<uint8_t>(i));
    for (int i = 0; i < 9; ++i) chained.push_back(static_cast<uint8_t>(0x80 + i));
    // Handle 2's request is left out. The silence of 4600 ms is 200 to the enquiry, 4000 to the
    // lane's restart and 400 until the reader's 0xC1. The LED answer counts 0 ms because its delay
    // runs from the resent frame, not from the first sending 200 ms earlier.
    EXPECT_EQ(summary(s), (std::vector<std::string>{
                              "01 00 00 00 00 00 | 5 ms 01 00",
                              "91 04 ** ** ** ** ** ** 00 | 12 ms 91 04",
                              "91 04 ** ** ** ** ** ** 00 | 1500 ms reset",
                              "04 07 02 | lost 1 | 0 ms 04 00",
                              "61 | silent 4600",
                              "A5 00 00 02 00 B0 | 30 ms " + hex(chained) + " in 100 10",
                          }));
    // The chained answer goes out in the reader's own packets.
    const std::vector<Bytes> packets = s.steps[5].actions[0].packets();
    // A fatal check, since the lines after it index both packets.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size(), 100u);
    // 0xBC stands in the place of the record's own code byte, so the data follows it directly,
    // beginning with 0x00.
    EXPECT_EQ(packets[0][0], 0xBC);
    EXPECT_EQ(packets[0][1], 0x00);
    EXPECT_EQ(packets[1], (Bytes{0xA5, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88}));
    EXPECT_EQ(s.steps[1].call, "Handle 1 : ReadBlock 0 4");
    // The place is the line of the request's frame, not of the call line just before it.
    EXPECT_EQ(s.steps[1].where, "field.log:16");
    // Hidden bytes match any value, so a lane with another key still fits the trace. The shown
    // bytes must be equal, as block 5 against block 4 proves, and so must the length: a request
    // one byte short is refused.
    EXPECT_TRUE(s.steps[1].matches({0x91, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_FALSE(s.steps[1].matches({0x91, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_FALSE(s.steps[1].matches({0x91, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(s.notes.size(), 2u);
    EXPECT_EQ(s.notes[0],
              "field.log holds the calls of handles 1, 2: handle 1 is replayed (the "
              "handle option chooses another)");
    // The cut line is the last one written, so the line count of a freshly built copy of the trace
    // is its number.
    EXPECT_EQ(s.notes[1], "field.log:" + std::to_string(fieldTrace().lines()) +
                              ": Recv line cut before the end of its frame");
}

TEST(ReplayScript, ASilenceTheReaderEndsIsAnsweredAfterTheResending) {
    TraceText t;
    t.call(1, "JT_ResetRF").send(0x00, {0x61}).later(200).send(0x80);
    // The silence runs from the request to the reader's first frame, 200 + 800 = 1000 ms. The
    // answer's 3 ms count from the resending, so the silence is not included twice, and the resent
    // frame is not reported as lost.
    t.later(800).recv(0x41).send(0x00, {0x61}).recv(0x40).later(3).recv(0x00, {0x61, 0x00});
    EXPECT_EQ(summary(scriptOf(t)), (std::vector<std::string>{"61 | silent 1000 | 3 ms 61 00"}));
}

TEST(ReplayScript, TakesTheHandleAskedFor) {
    ReplaySelection selection;
    selection.handle = 2;
    const ReplayScript s = scriptOf(fieldTrace(), selection);
    EXPECT_EQ(summary(s), (std::vector<std::string>{"61 | 0 ms 61 00"}));
}

TEST(ReplayScript, KnowsAReaderThatStartsTheHandshake) {
    TraceText t;
    // The mirror image of handshake(): the reader sends 0xC0 first and the lane answers with 0xC1.
    t.opened().recv(0xC0).send(0xC1).recv(0x41).call(1, "JT_OpenReader COM1");
    t.send(0x00, {0x01, 0, 0, 0, 0, 0}).recv(0x00, {0x01, 0x00});
    EXPECT_TRUE(scriptOf(t).readerStartsHandshake);
}

TEST(ReplayScript, CutsBetweenTimes) {
    ReplaySelection selection;
    // The start is inclusive: the first block read is sent at exactly 10:00:00.005 and must be
    // taken. With no date given, the day comes from the trace. The second read follows at .017,
    // and the LED request at 10:00:03.017 falls after the end.
    selection.from = "10:00:00.005";  // after the open's request
    selection.to = "24/12/26 10:00:01";
    // The two block reads.
    const ReplayScript s = scriptOf(fieldTrace(), selection);
    ASSERT_EQ(s.steps.size(), 2u);
    EXPECT_EQ(s.steps[0].request[0], 0x91);
    EXPECT_EQ(s.steps[1].request[0], 0x91);
}

// The trace is kept as text, not as a file, because each case runs twice: parsed in memory, and
// written to a file that is read lazily.
struct Refusal {
    std::string name;
    TraceText trace;
    ReplaySelection selection;
    std::string error;
};

// GoogleTest finds this function by its name and signature; without it a failing case would be
// printed as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ReplayScriptRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ReplayScriptRefusals, SayWhy) {
    try {
        scriptOf(GetParam().trace, GetParam().selection);
        // Reached only if no exception came, so a script built from a refused trace fails the
        // test. An exception of another type is not caught here and fails it as well.
        FAIL() << "built";
    } catch (const ReplayError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().error);
    }
}

ReplaySelection handle(int h) {
    ReplaySelection s;
    s.handle = h;
    return s;
}

ReplaySelection span(std::string from, std::string to) {
    ReplaySelection s;
    s.from = std::move(from);
    s.to = std::move(to);
    return s;
}

// The names become part of the test names, so they must be unique and hold no spaces or
// punctuation. The last case has requests on two days, which leaves a bare time of day ambiguous.
INSTANTIATE_TEST_SUITE_P(
    Traces, ReplayScriptRefusals,
    ::testing::Values(
        Refusal{
            "NoCallLines",
            TraceText().opened().handshake(),
            {},
            "field.log holds no call lines (\"Handle N : ...\"): not a trace of a lane's calls"},
        Refusal{"NoSuchHandle", fieldTrace(), handle(3),
                "field.log holds no calls of handle 3 (it holds 1, 2)"},
        Refusal{"LevelOne",
                TraceText().call(1, "JT_OpenReader COM1").call(1, "JT_CloseReader"),
                {},
                "field.log holds no request of handle 1 (frame lines are written at LogLevel=2)"},
        Refusal{"EmptySpan", fieldTrace(), span("11:00", "12:00"),
                "field.log holds no request of handle 1 from 11:00 to 12:00"},
        Refusal{"BadTime", fieldTrace(), span("10h", "12:00"),
                "not a time: 10h (yyyy-mm-dd hh:mm:ss.mmm, yyyy-mm-dd hh:mm, yyyy-mm-dd, the "
                "trace's dd/mm/yy forms, or hh:mm[:ss[.mmm]])"},
        Refusal{
            "SeveralDays",
            TraceText().call(1, "JT_ResetRF").send(0x00, {0x61}).day("25/12/26").send(0x01, {0x61}),
            span("10:00", "11:00"),
            "the trace spans several days (from 24/12/26): give the date too, as in "
            "dd/mm/yy 10:00"}),
    [](const auto& info) { return info.param.name; });

// The flag tells whether the text closes a span or opens one, which decides how missing parts are
// filled in.
struct TimeCase {
    std::string name;
    std::string text;
    bool end;
    std::string expected;  // the stamp of the time
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.text; }

class ReplayTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ReplayTimes, ReadAsTheTraceWritesThem) {
    TraceText t;  // requests on 24/12/26
    t.call(1, "JT_ResetRF").send(0x00, {0x61});
    // The expected text must be a full stamp in the trace's own form, because the parsed result is
    // dereferenced without a check.
    EXPECT_EQ(parseReplayTime(GetParam().text, eventsOf(t), GetParam().end),
              *parseStamp(GetParam().expected))
        << GetParam().text;
}

// A start is filled up with zeros and an end runs to the last millisecond of the smallest unit
// given: 10:11 as an end is 10:11:59.999. An exact time is the same for both. A written date need
// not occur in the trace, which here holds only 24/12/26.
INSTANTIATE_TEST_SUITE_P(
    Forms, ReplayTimes,
    ::testing::Values(TimeCase{"Exact", "24/12/26 10:11:12.345", false, "24/12/26 10:11:12.345"},
                      TimeCase{"ExactEnd", "24/12/26 10:11:12.345", true, "24/12/26 10:11:12.345"},
                      TimeCase{"SecondEnd", "25/12/26 10:11:12", true, "25/12/26 10:11:12.999"},
                      TimeCase{"Minute", "25/12/26 10:11", false, "25/12/26 10:11:00.000"},
                      TimeCase{"MinuteEnd", "25/12/26 10:11", true, "25/12/26 10:11:59.999"},
                      TimeCase{"DayEnd", "25/12/26", true, "25/12/26 23:59:59.999"},
                      TimeCase{"Day", "25/12/26", false, "25/12/26 00:00:00.000"},
                      TimeCase{"TimeOfDay", "10:11", false, "24/12/26 10:11:00.000"},
                      // The tool's own time format.
                      TimeCase{"IsoExact", "2026-12-24 10:11:12.345", false,
                               "24/12/26 10:11:12.345"},
                      TimeCase{"IsoMinuteEnd", "2026-12-25 10:11", true, "25/12/26 10:11:59.999"},
                      TimeCase{"IsoDayEnd", "2026-12-25", true, "25/12/26 23:59:59.999"}),
    [](const auto& info) { return info.param.name; });

// Everything a script says, for two readings to be compared.
std::vector<std::string> everything(const ReplayScript& s) {
    std::vector<std::string> out = summary(s);
    out.push_back("handle " + std::to_string(s.handle) + " source " + s.source + " handshake " +
                  std::to_string(s.readerStartsHandshake));
    for (const ReplayStep& step : s.steps)
        out.push_back(step.where + " " + step.stamp + " " + step.call);
    for (const std::string& n : s.notes) out.push_back("note " + n);
    return out;
}

// The file read exchange by exchange, as the simulator's replay and the
// tool's scenario read it.
ReplayScript readLazily(ReplayTraceFile& file) {
    // The script is copied before any exchange is read, so its handle, handshake and notes must be
    // complete once the file is open, even a note on the trace's last line. The steps are appended
    // to it, so it must come without any.
    ReplayScript s = file.script();
    while (std::optional<ReplayStep> step = file.next()) s.steps.push_back(std::move(*step));
    return s;
}

struct FileCase {
    std::string name;
    TraceText trace;
    ReplaySelection selection;
};

class TraceFileReadLazily : public ::testing::TestWithParam<FileCase> {};

TEST_P(TraceFileReadLazily, GivesTheScriptOfTheWholeTrace) {
    const TraceFile file(GetParam().trace.text());
    std::ifstream in(file.path(), std::ios::binary);
    std::vector<std::string> notes;
    // The reader's notes are collected and handed on, and the real path serves as the source name;
    // otherwise the notes and places would differ from those of the lazy reading.
    const std::vector<TraceEvent> events = readTrace(in, &notes);
    const ReplayScript whole = buildReplayScript(events, notes, file.path(), GetParam().selection);

    ReplayTraceFile lazy(file.path(), GetParam().selection);
    // The count is asked for before the first exchange is taken, so it cannot come from the
    // reading below.
    EXPECT_EQ(lazy.exchanges(), whole.steps.size());
    const ReplayScript read = readLazily(lazy);
    EXPECT_EQ(everything(read), everything(whole));
    // The lazy script holds no steps, so the head gets the count and the first and last stamps
    // separately. Head and exchanges joined must equal the text written from the whole script.
    std::string text =
        replayScenarioHead(lazy.script(), lazy.exchanges(), lazy.firstStamp(), lazy.lastStamp());
    for (const ReplayStep& s : read.steps) text += replayExchangeText(s);
    EXPECT_EQ(text, replayScenarioText(whole));
}

TraceText reopened() {
    TraceText t = fieldTrace();
    // A second trace in the same file, with its own opening line and handshake one second after
    // the first was closed. Handle 1 opens the reader again in it, while handle 2 has calls only
    // in the first.
    t.later(50).closed().later(1000).opened().handshake().call(1, "JT_OpenReader COM1");
    t.send(0x00, {0x01, 0, 0, 0, 0, 0}).recv(0x40).recv(0x00, {0x01, 0x00}).send(0x40);
    t.closed();
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    Replay, TraceFileReadLazily,
    ::testing::Values(FileCase{"FirstHandle", fieldTrace(), {}},
                      FileCase{"AnotherHandle", fieldTrace(), handle(2)},
                      FileCase{"ASpan", fieldTrace(), span("10:00:00.005", "24/12/26 10:00:01")},
                      FileCase{"ASecondTraceOfTheReader", reopened(), {}},
                      FileCase{"TheOtherReaderAcrossTraces", reopened(), handle(2)}),
    [](const auto& info) { return info.param.name; });

// The same refusals from the file read exchange by exchange.
TEST_P(ReplayScriptRefusals, AndTheTraceFileReadLazilySaysTheSame) {
    const TraceFile file(GetParam().trace.text());
    try {
        // The refusal has to come from the constructor, as no exchange is asked for.
        ReplayTraceFile lazy(file.path(), GetParam().selection);
        FAIL() << "opened";
    } catch (const ReplayError& e) {
        std::string said = e.what();
        // The file's directory has a random name, so the path is put back to the label the
        // expected texts use. Messages that do not mention the file pass unchanged.
        if (const size_t at = said.find(file.path()); at != std::string::npos) {
            said.replace(at, file.path().size(), "field.log");
        }
        EXPECT_EQ(said, GetParam().error);
    }
}

// A lane's trace still being written: what was added after the file was
// opened is not replayed, and the count said at the start holds.
TEST(TraceFileReadLazily, GainsNoExchangeWrittenAfterItWasOpened) {
    const TraceFile file(fieldTrace().text());
    ReplayTraceFile lazy(file.path(), {});
    const size_t exchanges = lazy.exchanges();
    // 40000000 ms is 11:06:40, later than every line of the field trace, so the addition reads as
    // its continuation.
    TraceText more("24/12/26", 40000000);
    more.call(1, "JT_ResetRF").send(0x00, {0x61}).recv(0x40).recv(0x00, {0x61, 0x00});
    file.append(more.text());
    EXPECT_EQ(readLazily(lazy).steps.size(), exchanges);
    // A fresh reading finds one exchange more, which proves that the added lines form a valid
    // exchange and that the lazy reader left them out because of when it was opened.
    EXPECT_EQ(loadReplayScript(file.path(), {}).steps.size(), exchanges + 1);
}

}  // namespace
}  // namespace tollrdr::sim

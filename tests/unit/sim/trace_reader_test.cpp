// Reading trace files: which handle each frame line belongs to, resent and
// restarted frames, chained and hidden records, times across days, and
// lines that cannot be read (named by their line).
#include "tollrdr_sim/trace_reader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "trace_text.h"

namespace tollrdr::sim {
namespace {

using Kind = TraceEvent::Kind;
using Bytes = std::vector<uint8_t>;
using testing::TraceText;

// Parses the text built so far, line endings and stamps included, through the public entry point.
// With notes left null, a test ignores the remarks on doubtful attribution.
std::vector<TraceEvent> read(const TraceText& t, std::vector<std::string>* notes = nullptr) {
    std::istringstream in(t.text());
    return readTrace(in, notes);
}

// "h1 -> 01 00" for the records, "h0 ~ C0" for link frames, ...
std::vector<std::string> summary(const std::vector<TraceEvent>& events) {
    // Gives one string per event, in event order, so a test can compare a whole trace at once and
    // a missing or extra event shows up as a shifted list.
    std::vector<std::string> out;
    for (const TraceEvent& e : events) {
        std::string s = "h" + std::to_string(e.handle) + " ";
        // Room for two hex digits and the terminator. It is shared by the Link and Record cases,
        // which fill it anew before each use.
        char b[4];
        switch (e.kind) {
            case Kind::Message:
                s += ".. " + e.text;
                break;
            case Kind::Problem:
                s += "!! " + e.text;
                break;
            case Kind::Link:
                std::snprintf(b, sizeof b, "%02X", e.control);
                // The wavy arrows keep link frames, which carry no record, apart from the straight
                // arrows of records; an arrow to the right is a frame the lane sent.
                s += std::string(e.sent ? "~> " : "<~ ") + b;
                break;
            case Kind::Resent:
                // Shows just the record's first byte, and in decimal: a resent 0x61 reads "again
                // -> 97". The record must not be empty here.
                s += std::string(e.sent ? "again -> " : "again <- ") + std::to_string(e.record[0]);
                break;
            case Kind::Record:
                s += e.sent ? "->" : "<-";
                for (size_t i = 0; i < e.record.size(); ++i) {
                    std::snprintf(b, sizeof b, "%02X", e.record[i]);
                    // A hidden byte is stored as 0, so without this check it would print as a real
                    // 00.
                    s += std::string(" ") + (e.isHidden(i) ? "**" : b);
                }
                break;
        }
        out.push_back(s);
    }
    return out;
}

// Frame lines carry no handle. Those after a call line take its handle, while an opening block,
// written before its handle is known, must take the handle of the call line that follows it.
TEST(TraceReader, FramesBelongToTheCallLinesAroundThem) {
    TraceText t;
    t.opened().handshake().call(1, "JT_OpenReader COM1");
    t.send(0x00, {0x01, 0, 0, 0, 0, 0}).recv(0x40).recv(0x00, {0x01, 0x00}).send(0x40);
    // A second reader opens: its handshake is written before its handle.
    t.opened().handshake().call(2, "JT_OpenReader COM2");
    // Byte for byte the request handle 1 sent earlier, with the same control byte, yet it must
    // come out as a new record of handle 2 and not as a resent frame.
    t.send(0x00, {0x01, 0, 0, 0, 0, 0}).recv(0x00, {0x01, 0x00});
    t.call(1, "JT_ResetRF").send(0x01, {0x61}).recv(0x01, {0x61, 0x00});
    // The closing message names no handle either. It goes to handle 1, whose call came last,
    // although handle 2 is still open.
    t.call(1, "JT_CloseReader").send(0x00, {0x08}).closed();
    std::vector<std::string> notes;
    EXPECT_EQ(summary(read(t, &notes)),
              (std::vector<std::string>{"h1 .. Logfile:trace.log Opened For Trace",
                                        "h1 ~> C0",
                                        "h1 <~ C1",
                                        "h1 ~> 41",
                                        "h1 .. Handle 1 : JT_OpenReader COM1",
                                        "h1 -> 01 00 00 00 00 00",
                                        "h1 <~ 40",
                                        "h1 <- 01 00",
                                        "h1 ~> 40",
                                        "h2 .. Logfile:trace.log Opened For Trace",
                                        "h2 ~> C0",
                                        "h2 <~ C1",
                                        "h2 ~> 41",
                                        "h2 .. Handle 2 : JT_OpenReader COM2",
                                        "h2 -> 01 00 00 00 00 00",
                                        "h2 <- 01 00",
                                        "h1 .. Handle 1 : JT_ResetRF",
                                        "h1 -> 61",
                                        "h1 <- 61 00",
                                        "h1 .. Handle 1 : JT_CloseReader",
                                        "h1 -> 08",
                                        "h1 .. Trace To File is OFF"}));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "line 10: a reader's trace starts while another one's is open; frame lines are "
              "attributed by the call lines between them");
}

// The first block ends before a call line gives it a handle, so its lines get handle 0. They must
// not be carried over to handle 1, which opens next.
TEST(TraceReader, ALinkThatNeverCameUpBelongsToNoHandle) {
    TraceText t;
    t.opened().send(0xC0).later(4000).closed();  // the reader did not answer
    t.opened().handshake().call(1, "JT_OpenReader COM1");
    EXPECT_EQ(summary(read(t)),
              (std::vector<std::string>{
                  "h0 .. Logfile:trace.log Opened For Trace", "h0 ~> C0",
                  "h0 .. Trace To File is OFF", "h1 .. Logfile:trace.log Opened For Trace",
                  "h1 ~> C0", "h1 <~ C1", "h1 ~> 41", "h1 .. Handle 1 : JT_OpenReader COM1"}));
}

TEST(TraceReader, SaysWhenCallsOfTwoHandlesOverlap) {
    TraceText t;
    t.call(1, "JT_CPUCCommand 4 - 0084").send(0x00, {0xA5, 0, 0, 2, 0x00, 0x84});
    t.call(2, "JT_ResetRF").send(0x00, {0x61}).recv(0x00, {0x61, 0x00});
    std::vector<std::string> notes;
    read(t, &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "line 3: a call of handle 2 began while handle 1 waited for its answer; frame lines "
              "from here on are attributed to the latest call line and may belong to either "
              "reader");
}

TEST(TraceReader, ResentFramesAreToldFromNewOnesAndALinkResetStartsAfresh) {
    TraceText t;
    // The second 0x61 frame repeats both the control byte and the payload of the first, with no
    // new call line between them, so it counts as resent.
    t.call(1, "JT_ResetRF").send(0x00, {0x61}).send(0x80).recv(0x41).send(0x00, {0x61});
    t.recv(0x40).recv(0x00, {0x61, 0x00}).send(0x40);
    t.recv(0x00, {0x61, 0x00});  // the reader again: the lane's ACK was lost
    // After a reset of the link the same request with the same sequence bit
    // is a new one.
    t.recv(0xC0).send(0xC0).recv(0xC1).send(0x41);
    // Equal to the very first request in control byte and payload. It is a Record again because
    // the C0/C1 exchange before it made the reader forget the earlier frames.
    t.call(1, "JT_ResetRF").send(0x00, {0x61});
    EXPECT_EQ(
        summary(read(t)),
        (std::vector<std::string>{"h1 .. Handle 1 : JT_ResetRF", "h1 -> 61", "h1 ~> 80", "h1 <~ 41",
                                  "h1 again -> 97", "h1 <~ 40", "h1 <- 61 00", "h1 ~> 40",
                                  "h1 again <- 97", "h1 <~ C0", "h1 ~> C0", "h1 <~ C1", "h1 ~> 41",
                                  "h1 .. Handle 1 : JT_ResetRF", "h1 -> 61"}));
}

TEST(TraceReader, JoinsChainedPartsAndDropsAChainCutByAReset) {
    // The leading byte differs between the parts: 0xBC on the one that is continued, 0xA5 on the
    // last. The joined record keeps a single leading byte, that of the last part.
    Bytes part1{0xBC}, last{0xA5};
    // The fill runs from 0x20 to 0x79 and so avoids 02, 03 and 10, the values that would need
    // stuffing on the line.
    for (int i = 0; i < 251; ++i) part1.push_back(static_cast<uint8_t>(0x20 + i % 90));
    for (int i = 0; i < 9; ++i) last.push_back(static_cast<uint8_t>(0x40 + i));
    TraceText t;
    t.call(1, "JT_CPUCCommand").send(0x00, {0xA5, 0, 0, 1, 0x00}).at(36000010);
    t.recv(0x00, part1).send(0x40).at(36000020).recv(0x01, last).send(0x41);
    t.recv(0x00, part1).recv(0xC0);  // a part, then the link resets
    const auto events = read(t);
    // Event 0 is the call, 1 the request and 2 the 0x40 frame. The first part yields no event of
    // its own; the record appears once the last part has arrived.
    const TraceEvent& response = events[3];  // after the lane's acknowledgement
    ASSERT_EQ(response.kind, Kind::Record);
    EXPECT_EQ(response.parts, (std::vector<size_t>{252, 10}));
    // The parts hold 252 and 10 bytes, 262 together, less the one leading byte that is dropped.
    // Index 251 is thus the end of the first part and 252 the second byte of the last.
    EXPECT_EQ(response.record.size(), 261u);
    EXPECT_EQ(response.record[0], 0xA5);
    EXPECT_EQ(response.record[251], part1[251]);
    EXPECT_EQ(response.record[252], 0x40);
    EXPECT_EQ(response.firstMs - events[1].timeMs, 10);  // the first part's time
    EXPECT_EQ(response.timeMs - events[1].timeMs, 20);
    EXPECT_EQ(events.back().kind, Kind::Link);
    // The unfinished chain is reported just before the link frame that cut it, so the loss is
    // visible at its place in the trace.
    const TraceEvent& cut = events[events.size() - 2];
    EXPECT_EQ(cut.kind, Kind::Problem);
    EXPECT_EQ(cut.text, "chained record cut by a link reset after 1 parts");
}

TEST(TraceReader, KeepsHiddenKeyBytesHiddenAndKnowsWhichTheyAre) {
    TraceText t;
    // A key with bytes the line stuffs: 02, 03 and 10.
    t.call(1, "ReadBlock 0 4").send(0x00, {0x91, 0x04, 0x02, 0x03, 0x10, 0xAA, 0xBB, 0xCC, 0x00});
    const auto events = read(t);
    // Guards the helper: if it wrote the key in clear, the checks below would say nothing about
    // hidden bytes.
    ASSERT_EQ(t.text().find("AA"), std::string::npos);
    ASSERT_EQ(events[1].kind, Kind::Record);
    // The line holds nine "**" marks, since 02, 03 and 10 each bring a stuffing byte, but they
    // must come back as six record bytes, indexes 2 to 7.
    EXPECT_EQ(summary(events)[1], "h1 -> 91 04 ** ** ** ** ** ** 00");
    EXPECT_TRUE(events[1].masked());
    // The zeros at 2 to 7 stand for unknown values, while the last 0x00 was really read; isHidden
    // tells them apart.
    EXPECT_EQ(events[1].record, (Bytes{0x91, 0x04, 0, 0, 0, 0, 0, 0, 0x00}));
}

TEST(TraceReader, TimesRunOnAcrossMidnight) {
    // 86399900 ms is 23:59:59.900. The answer comes at 00:00:00.100 the next day, hence the
    // difference of 200 ms; the time of day alone would run backwards.
    TraceText t("31/12/25", 86399900);
    t.call(1, "JT_ResetRF").send(0x00, {0x61});
    t.day("01/01/26").at(100).recv(0x00, {0x61, 0x00});
    const auto events = read(t);
    EXPECT_EQ(events[2].timeMs - events[1].timeMs, 200);
    EXPECT_EQ(parseStamp("01/01/26 00:00:00.100"), events[2].timeMs);
    // A day of one digit is refused, and below it a month of 13: the order is day, month, year.
    EXPECT_FALSE(parseStamp("1/01/26 00:00:00.100"));
    EXPECT_FALSE(parseStamp("01/13/26 00:00:00.100"));
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct BadLine {
    std::string name;
    std::string line;
    std::string problem;
};

// Found by GoogleTest through the type's namespace; it keeps the 5000-character line out of the
// output.
void PrintTo(const BadLine& b, std::ostream* os) { *os << b.name; }

class TraceReaderProblems : public ::testing::TestWithParam<BadLine> {};

TEST_P(TraceReaderProblems, AreNamedWithTheirLine) {
    TraceText t;
    t.call(1, "JT_ResetRF");
    // The good call line comes first, which makes the bad line number 2 and gives its problem a
    // handle to belong to.
    const std::string text = t.text() + GetParam().line + "\r\n";
    std::istringstream in(text);
    const auto events = readTrace(in);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Kind::Problem);
    EXPECT_EQ(events[1].line, 2u);
    EXPECT_EQ(events[1].handle, 1);
    EXPECT_EQ(events[1].text, GetParam().problem);
}

// The Cut row announces 40 wire bytes but holds five and no <ETX>. The LongGarbage row shows that
// quoted text stops after 200 characters, so a huge line cannot swell the event.
INSTANTIATE_TEST_SUITE_P(
    Lines, TraceReaderProblems,
    ::testing::Values(BadLine{"NoStamp", "garbage", "not a trace line: garbage"},
                      BadLine{"BadToken", "24/12/26 10:00:00.000 Send(05):<STX> 01 4X 41 <ETX>",
                              "Send line with unknown tokens"},
                      BadLine{"BadChecksum", "24/12/26 10:00:00.000 Recv(05):<STX> 01 41 42 <ETX>",
                              "Recv line without a good frame"},
                      BadLine{"Cut", "24/12/26 10:00:00.000 Recv(40):<STX> 07 00 91 00",
                              "Recv line cut before the end of its frame"},
                      BadLine{"LongGarbage", std::string(5000, 'x'),
                              "not a trace line: " + std::string(200, 'x') + "..."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tollrdr::sim

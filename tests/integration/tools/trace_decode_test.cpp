// The trace decoder: on the trace file of a real session written at
// LogLevel 2 (through the tollrdr program), and on hand-made lines for the
// framing cases a session rarely shows.
#include "trace_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

using tool::TraceItem;

// Feeds hand-written or captured trace text to the decoder through a string stream, so no file is
// needed. With link off, as in the real-session test, only the default items come back; the line
// cases turn it on because they expect link-level items such as "acknowledge 0" and "reset
// request".
std::vector<TraceItem> decodeText(const std::string& text, bool link = false) {
    std::istringstream in(text);
    tool::DecodeOptions options;
    options.link = link;
    return tool::decodeTrace(in, options);
}

// Keeps requests and responses in their trace order and drops the other kinds, such as event
// lines. The real-session test relies on this: it compares a full list and picks an item by its
// index, and a stray event line would shift both.
std::vector<TraceItem> records(const std::vector<TraceItem>& items) {
    std::vector<TraceItem> out;
    for (const auto& i : items) {
        if (i.kind == TraceItem::Kind::Request || i.kind == TraceItem::Kind::Response)
            out.push_back(i);
    }
    return out;
}

TEST(TraceDecode, RealSessionWithHiddenKeyAndTimes) {
    ToolLane lane("m1", 2);
    const ProgramRun run = lane.tool("m1", {"m1-read", "4"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string trace = lane.readFile("trace.log");
    // The key never reaches the trace file.
    EXPECT_EQ(trace.find("FF FF FF FF FF FF"), std::string::npos);
    // Guards the check above: a trace that had no key record at all would also lack the FF bytes,
    // so the masked form must be present.
    ASSERT_NE(trace.find("** ** ** ** ** **"), std::string::npos) << trace;

    // The same trace is decoded twice, here by the program and below in this process, so that both
    // the printed text and the item fields can be checked.
    const ProgramRun decoded =
        runProgram(TOLLRDR_TOOL_PROGRAM, {"trace", "decode", lane.dir() + "/trace.log"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const auto items = records(decodeText(trace));
    std::vector<std::string> texts;
    for (const auto& i : items) texts.push_back(i.text);
    // The whole list is compared, so a missing, extra or reordered record fails the test. Each
    // request is followed directly by its own response.
    const std::vector<std::string> expected = {
        "OpenReader time=0",
        "OpenReader rc=0 ok",
        "OpenCardM1",
        "OpenCardM1 rc=0 ok serial=12345678",
        "ReadBlock block=4 key=************ type=A",
        "ReadBlock rc=0 ok data=00000000000000000000000000000000",
        "CloseCard",
        "CloseCard rc=0 ok",
        "ResetRF",  // the field is reset after every card close by default
        "ResetRF rc=0 ok",
        "CloseReader",
        "CloseReader rc=0 ok",
    };
    EXPECT_EQ(texts, expected);
    for (const auto& i : items) {
        if (i.kind == TraceItem::Kind::Response) {
            // The time is optional, so its presence is asserted before it is dereferenced. The
            // bounds are wide on purpose: they catch a negative or absurd time, not a slow
            // machine.
            ASSERT_TRUE(i.elapsedMs.has_value()) << i.text;
            EXPECT_GE(*i.elapsedMs, 0);
            EXPECT_LT(*i.elapsedMs, 3000);
        }
    }
    // Index 4 is the ReadBlock request of the list above, the one record that carries a key. A
    // record added before it moves this index.
    EXPECT_TRUE(items[4].masked);
    // The program prints the same records, each on its own line.
    EXPECT_NE(decoded.out.find("  ->  ReadBlock block=4 key=************ type=A\n"),
              std::string::npos)
        << decoded.out;
    // Event lines, which records() filtered out of the comparison above, still have to show in the
    // program's output.
    EXPECT_NE(decoded.out.find("  ..  Handle 1 : JT_OpenReader"), std::string::npos) << decoded.out;
}

TEST(TraceDecode, ChainedRecordsAreJoined) {
    ToolLane lane("cpu", 2);
    std::string apdu = "00D6000000FA";
    for (int i = 0; i < 250; ++i) apdu += "AB";  // a 256-byte APDU: a 260-byte record
    const ProgramRun run = lane.tool("m1", {"apdu", "--expect", "any", apdu});
    ASSERT_EQ(run.status, 0) << run.err;
    const ProgramRun decoded =
        runProgram(TOLLRDR_TOOL_PROGRAM, {"--json", "trace", "decode", lane.dir() + "/trace.log"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const JsonValue j = parseJson(decoded.out);
    bool found = false;
    for (const auto& item : j["items"].items) {
        if (item["kind"].string == "request" && item["code"].number == 0xA5) {
            found = true;
            EXPECT_EQ(item["parts"].number, 2);
            EXPECT_EQ(item["bytes"].number, 260);
            EXPECT_EQ(item["text"].string, "CardApdu apdu=" + apdu);
        }
    }
    EXPECT_TRUE(found) << decoded.out;
}

// One hand-made trace and what it must decode to. The name becomes part of the test's name, so it
// has to be unique and made of letters and digits.
struct LineCase {
    std::string name;
    std::string lines;
    std::vector<std::string> expected;  // formatted items without the time stamp
};

class TraceDecodeLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(TraceDecodeLines, Decodes) {
    std::vector<std::string> got;
    for (const auto& i : decodeText(GetParam().lines, true)) {
        const std::string line = tool::formatItem(i);
        // The tool's one time format, whatever the trace file's own is.
        EXPECT_EQ(line.substr(0, 11), "2025-12-22 ") << line;
        got.push_back(line.substr(23));
    }
    EXPECT_EQ(got, GetParam().expected);
}

// In the stuffed row LEN 03 counts the payload 02 10 and the check byte 12; the three DLE marks
// before 03, 02 and 10 are not counted. The checksum row differs from a good CloseReader frame
// only in its check byte, 09 instead of 08. In the timing row the 30 ms run from the request at
// .000 to the response at .030, and the acknowledge at .010 does not end them.
INSTANTIATE_TEST_SUITE_P(
    Trace, TraceDecodeLines,
    ::testing::Values(
        LineCase{"StuffedLengthAndPayload",
                 // LEN 3 and payload 02 10 are stuffed: a data frame carrying 02 10
                 "22/12/25 10:00:00.000 Send(10):<STX> <DLE> 03 00 <DLE> 02 <DLE> 10 12 <ETX>\n",
                 {"  ->  ReaderInfo"}},
        LineCase{"ResponseTimeAndLinkFrames",
                 "22/12/25 10:00:00.000 Send(07):<STX> <DLE> 02 00 08 08 <ETX>\n"
                 "22/12/25 10:00:00.010 Recv(05):<STX> 01 40 40 <ETX>\n"
                 "22/12/25 10:00:00.030 Recv(08):<STX> <DLE> 03 00 08 00 08 <ETX>\n",
                 {"  ->  CloseReader", "  <~  acknowledge 0", "  <-  CloseReader rc=0 ok (30 ms)"}},
        LineCase{"BadChecksumIsReported",
                 "22/12/25 10:00:00.000 Send(07):<STX> <DLE> 02 00 08 09 <ETX>\n",
                 {"  !!  Send line without a good frame"}},
        LineCase{"NoiseBeforeAGoodFrame",
                 "22/12/25 10:00:00.000 Recv(09):FF 00 02 01 41 41 <ETX>\n",
                 {"  <~  acknowledge 1"}},
        LineCase{"CutLine",
                 "22/12/25 10:00:00.000 Send(40):<STX> 05 00 A5 00 \n",
                 {"  !!  Send line cut before the end of its frame"}},
        LineCase{"ASecondReadersOpenIsNoResentFrame",
                 // The same frame as the first reader's, after another link's start.
                 "22/12/25 10:00:00.000 Send(11):<STX> 07 00 01 00 00 00 00 00 01 <ETX>\n"
                 "22/12/25 10:00:00.001 Logfile:trace.log Opened For Trace\n"
                 "22/12/25 10:00:00.002 Send(05):<STX> 01 C0 C0 <ETX>\n"
                 "22/12/25 10:00:00.003 Send(11):<STX> 07 00 01 00 00 00 00 00 01 <ETX>\n",
                 {"  ->  OpenReader time=0", "  ..  Logfile:trace.log Opened For Trace",
                  "  ~>  reset request", "  ->  OpenReader time=0"}},
        LineCase{"EventLinesStay",
                 "22/12/25 10:00:00.000 Handle 1 : JT_ResetRF\n",
                 {"  ..  Handle 1 : JT_ResetRF"}}),
    [](const auto& info) { return info.param.name; });

// trace decode prints each item as the file is read, JSON included: fed
// through a FIFO, the first items come out before the file has ended (a
// decoder that collected everything would print nothing yet), and the
// ending closes the object.
TEST(TraceDecode, StreamsItemByItem) {
    for (const bool json : {false, true}) {
        char dir[] = "/tmp/tollrdr-stream-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        const std::string fifo = std::string(dir) + "/trace.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Open for reading and writing: neither end waits for the other.
        const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<std::string> args{"trace", "decode", fifo};
        if (json) args.insert(args.begin(), "--json");
        ProgramProcess tool(TOLLRDR_TOOL_PROGRAM, args);
        const std::string first =
            "22/12/25 10:00:00.000 Send(07):<STX> <DLE> 02 00 08 08 <ETX>\n"
            "22/12/25 10:00:00.010 Recv(05):<STX> 01 40 40 <ETX>\n";
        ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        EXPECT_TRUE(
            tool.waitForOutput(json ? "\"items\":[{" : "->  CloseReader", std::chrono::seconds(20)))
            << "json " << json << ": " << tool.out();
        const std::string rest =
            "22/12/25 10:00:00.030 Recv(08):<STX> <DLE> 03 00 08 00 08 <ETX>\n";
        ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        ::close(fd);
        const ProgramRun run = tool.wait(std::chrono::seconds(20));
        EXPECT_EQ(run.status, 0) << run.err;
        if (json) {
            const JsonValue j = parseJson(run.out);
            EXPECT_EQ(j["records"].number, 2);
            EXPECT_TRUE(j["ok"].boolean);
        } else {
            EXPECT_NE(run.out.find("<-  CloseReader rc=0 ok (30 ms)"), std::string::npos)
                << run.out;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace
}  // namespace tollrdr::tooltest

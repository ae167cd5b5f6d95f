// The trace file's lines: time stamp and line ending, levels 0, 1 and 2,
// duplicate suppression, frame tokens, the 1023-character cut, the hiding
// of sector keys, and the engine's receive path, which traces per chunk of
// input and leaves the log alone while frame lines are off.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kmtppp/kmtprotocol.h"
#include "kmtppp/rxstate.h"
#include "kmtppp/timer.h"
#include "kmtppp/tlogcomm.h"
#include "wire.h"

namespace linktest {
namespace {

class TraceLogTest : public ::testing::Test {
protected:
    TraceLogTest() {
        char dirTemplate[] = "/tmp/tracelogXXXXXX";
        dir_ = mkdtemp(dirTemplate);
    }
    ~TraceLogTest() override {
        for (const std::string& f : {file("a.txt"), file("b.txt")}) unlink(f.c_str());
        rmdir(dir_.c_str());
    }

    std::string file(const char* name) const { return dir_ + "/" + name; }

    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The messages of a trace file, each line's time stamp and CR LF checked.
    static std::vector<std::string> messages(const std::string& path) {
        static const std::regex line(
            R"(^(\d\d)/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) (.*)$)");
        std::vector<std::string> out;
        std::string text = contents(path);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            EXPECT_NE(end, std::string::npos) << "line without CR LF";
            if (end == std::string::npos) break;
            std::string l = text.substr(pos, end - pos);
            std::smatch m;
            EXPECT_TRUE(std::regex_match(l, m, line)) << l;
            if (!m.empty()) {
                EXPECT_LE(std::stoi(m[1]), 31);
                EXPECT_LE(std::stoi(m[2]), 12);
                EXPECT_LE(std::stoi(m[4]), 23);
                out.push_back(m[8]);
            }
            pos = end + 2;
        }
        return out;
    }

    std::string openLine(const char* name) const {
        return "Logfile:" + file(name) + " Opened For Trace";
    }

    std::string dir_;
};

TEST_F(TraceLogTest, LevelZeroCreatesTheFileButWritesNothing) {
    {
        TLogComm log;
        log.Open(file("a.txt").c_str(), 0);
        log.TraceEvent("%s", "hello");
        Bytes ack = encodeFrame(0x41);
        log.SendTracePacket(ack.data(), static_cast<int>(ack.size()), true);
        log.Close();
    }
    EXPECT_EQ(access(file("a.txt").c_str(), F_OK), 0);
    EXPECT_EQ(contents(file("a.txt")), "");
}

TEST_F(TraceLogTest, LevelOneWritesEventsButNoFrames) {
    {
        TLogComm log;
        log.Open(file("a.txt").c_str(), 1);
        log.TraceEvent("Bad Comms Status: %d in PXDTransmit", 2);
        Bytes ack = encodeFrame(0x41);
        log.SendTracePacket(ack.data(), static_cast<int>(ack.size()), true);
        log.TraceEvent("%s", "100% literal %s");
        log.Close();
    }
    EXPECT_EQ(messages(file("a.txt")),
              (std::vector<std::string>{openLine("a.txt"), "Bad Comms Status: 2 in PXDTransmit",
                                        "100% literal %s", "Trace To File is OFF"}));
}

TEST_F(TraceLogTest, LevelTwoWritesFrameLines) {
    {
        TLogComm log;
        log.Open(file("a.txt").c_str(), 2);
        Bytes ack = encodeFrame(0x41);
        log.SendTracePacket(ack.data(), static_cast<int>(ack.size()), true);
        Bytes data = encodeFrame(0x00, {0x02, 0x10});
        log.SendTracePacket(data.data(), static_cast<int>(data.size()), true);
        log.SendTracePacket(data.data(), static_cast<int>(data.size()), false);  // not traced
    }
    EXPECT_EQ(messages(file("a.txt")),
              (std::vector<std::string>{openLine("a.txt"), "Send(05):<STX> 01 41 41 <ETX>",
                                        "Send(10):<STX> <DLE> 03 00 <DLE> 02 <DLE> <DLE> 12 <ETX>",
                                        "Trace To File is OFF"}));
}

TEST_F(TraceLogTest, RecvLineHoldsEverythingSinceTheLastOne) {
    {
        TLogComm log;
        log.Open(file("a.txt").c_str(), 2);
        // Noise and a frame with a bad checksum, then a good frame: the
        // receiver marks the good checksum, the ETX closes the line.
        Bytes bytes{0x55, 0x02, 0x01, 0x41, 0x42, 0x03, 0x02, 0x01, 0x40, 0x40};
        for (uint8_t b : bytes) log.RecvTrace(b);
        log.EndRecvPak(true);
        log.RecvTrace(0x03);
        log.RecvTrace(0x77);  // starts the next line
    }
    EXPECT_EQ(
        messages(file("a.txt")),
        (std::vector<std::string>{openLine("a.txt"), "Recv(11):55 02 01 41 42 03 02 01 40 40 <ETX>",
                                  "Trace To File is OFF"}));
}

TEST_F(TraceLogTest, RepeatedMessagesAreWrittenOnce) {
    {
        TLogComm log;
        log.Open(file("a.txt").c_str(), 1);
        log.TraceEvent("%s", "A");
        log.TraceEvent("%s", "A");
        log.TraceEvent("%s", "B");
        log.TraceEvent("%s", "A");
    }
    EXPECT_EQ(messages(file("a.txt")),
              (std::vector<std::string>{openLine("a.txt"), "A", "B", "A", "Trace To File is OFF"}));
}

TEST_F(TraceLogTest, SameNameKeepsTheFileAnotherNameClosesTheOldOne) {
    {
        TLogComm log;
        log.Open(file("a.txt").c_str(), 1);
        log.Open(file("a.txt").c_str(), 1);
        log.TraceEvent("%s", "one");
        log.Open(file("b.txt").c_str(), 1);
        log.TraceEvent("%s", "two");
    }
    EXPECT_EQ(messages(file("a.txt")),
              (std::vector<std::string>{openLine("a.txt"), "one", "Trace To File is OFF"}));
    EXPECT_EQ(messages(file("b.txt")),
              (std::vector<std::string>{openLine("b.txt"), "two", "Trace To File is OFF"}));
}

TEST_F(TraceLogTest, LongFrameLineEndsWithTheLastTokenThatFits) {
    Bytes frame(400, 0x55);
    frame.front() = 0x02;
    frame.back() = 0x03;
    {
        TLogComm log;
        log.Open(file("a.txt").c_str(), 2);
        log.SendTracePacket(frame.data(), static_cast<int>(frame.size()), true);
    }
    std::string expected = "Send(400):<STX> ";
    for (int i = 0; i < 335; ++i) expected += "55 ";
    auto lines = messages(file("a.txt"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].size(), 1021u);
    EXPECT_EQ(lines[1], expected);
}

struct MaskCase {
    const char* name;
    uint8_t ctrl;
    Bytes payload;
    std::string line;
};

class KeyMaskTest : public TraceLogTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(KeyMaskTest, SendLineHidesEveryWireByteOfTheKey) {
    const MaskCase& c = GetParam();
    Bytes frame = encodeFrame(c.ctrl, c.payload);
    {
        TLogComm log;
        log.Open(file("a.txt").c_str(), 2);
        log.SendTracePacket(frame.data(), static_cast<int>(frame.size()), true);
    }
    auto lines = messages(file("a.txt"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeyMaskTest,
    ::testing::Values(
        // Block read, key 02 03 10 AA 10 05: every key byte and its DLE is "** ".
        MaskCase{"ReadRequestStuffedKey",
                 0x00,
                 {0x91, 0x01, 0x02, 0x03, 0x10, 0xAA, 0x10, 0x05, 0x07},
                 "Send(18):<STX> 0A 00 91 01 ** ** ** ** ** ** ** ** ** ** 07 6D <ETX>"},
        // Block write with sequence 1 and a plain key.
        MaskCase{"WriteRequestPlainKey",
                 0x01,
                 {0x92, 0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00, 0xAB},
                 "Send(15):<STX> 0B 01 92 04 ** ** ** ** ** ** 00 AB A7 <ETX>"},
        // Other records are traced as they are.
        MaskCase{"OtherRequestUnmasked",
                 0x00,
                 {0xA5, 0x01, 0x02, 0x03, 0x10, 0xAA, 0x10, 0x05, 0x07},
                 "Send(18):<STX> 0A 00 A5 01 <DLE> 02 <DLE> 03 <DLE> <DLE> AA <DLE> <DLE> 05 07 81 "
                 "<ETX>"},
        // A frame cut short inside the key field hides what there is of it.
        MaskCase{"ShortKeyField",
                 0x00,
                 {0x91, 0x01, 0x10, 0x99},
                 "Send(10):<STX> 05 00 91 01 ** ** ** 3B <ETX>"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TraceLogTest, KeyBytesNeverReachTheFile) {
    // Key C3 5A 02 03 10 E7 after the code and the block number.
    Bytes request{0x92, 0x09, 0xC3, 0x5A, 0x02, 0x03, 0x10, 0xE7};
    request.resize(24, 0x00);
    Bytes frame = encodeFrame(0x00, request);
    {
        TLogComm log;
        log.Open(file("a.txt").c_str(), 2);
        log.SendTracePacket(frame.data(), static_cast<int>(frame.size()), true);
    }
    auto lines = messages(file("a.txt"));
    ASSERT_EQ(lines.size(), 3u);
    const std::string& text = lines[1];
    EXPECT_EQ(text.rfind("Send(32):<STX> 19 00 92 09 ** ** ** ** ** ** ** ** ** 00 ", 0), 0u)
        << text;
    EXPECT_EQ(text.find("C3"), std::string::npos);
    EXPECT_EQ(text.find("5A"), std::string::npos);
    EXPECT_EQ(text.find("E7"), std::string::npos);
    EXPECT_EQ(text.find("<DLE>"), std::string::npos) << "only the key needed stuffing here";
}

TEST_F(TraceLogTest, TwoLogsOnOneFileWriteWholeLines) {
    constexpr int kLines = 300;
    {
        TLogComm a, b;
        a.Open(file("a.txt").c_str(), 1);
        b.Open(file("a.txt").c_str(), 1);
        auto writer = [](TLogComm& log, char tag) {
            for (int i = 0; i < kLines; ++i)
                log.TraceEvent("%c line %d %s", tag, i, std::string(200, tag).c_str());
        };
        std::thread ta(writer, std::ref(a), 'a');
        std::thread tb(writer, std::ref(b), 'b');
        ta.join();
        tb.join();
    }
    auto lines = messages(file("a.txt"));
    EXPECT_EQ(lines.size(), 2u * kLines + 4);  // two open and two close lines
}

// ---- the receive path

// An engine off the tick thread whose state machine notes each frame it is
// given as an event line ("frame <first byte>") in the engine's own trace,
// so the file shows where a "Recv" line stands against its frame's
// handling (an ACK's "Send" line follows it the same way).
class ReceivePathTest : public TraceLogTest {
protected:
    ReceivePathTest() { UnRegisterTimer(&engine); }

    static void NoteFrame(TKMTCustomProtocol* KMTPObj, EVENT event, WORD len, const BYTE* data) {
        if (event == TOK_SERIAL_RX && len > 0) KMTPObj->LogComm.TraceEvent("frame %02X", data[0]);
    }
    static void IgnoreFrame(TKMTCustomProtocol*, EVENT, WORD, const BYTE*) {}

    // Feeds the bytes in chunks that end before each cut.
    void receive(const Bytes& bytes, const std::vector<size_t>& cuts) {
        size_t from = 0;
        for (size_t cut : cuts) {
            engine.ReceiveChunk(bytes.data() + from, static_cast<int>(cut - from));
            from = cut;
        }
        engine.ReceiveChunk(bytes.data() + from, static_cast<int>(bytes.size() - from));
    }

    TKMTCustomProtocol engine{nullptr};
};

// Noise, a frame with a bad checksum, two good frames and two bytes of
// noise; then one more good frame, in a chunk of its own.
const Bytes kStream{0x55,                          // 0: noise
                    0x02, 0x01, 0x41, 0x42, 0x03,  // 1-5: bad checksum
                    0x02, 0x01, 0x41, 0x41, 0x03,  // 6-10: good, checksum at 9
                    0x02, 0x01, 0x40, 0x40, 0x03,  // 11-15: good, checksum at 14
                    0x77, 0x66};                   // 16-17: noise
const Bytes kLastFrame{0x02, 0x01, 0x42, 0x42, 0x03};

struct ChunkCase {
    const char* name;
    std::vector<size_t> cuts;  // offsets in kStream where a new chunk begins
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ReceiveChunkTest : public ReceivePathTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ReceiveChunkTest, LinesAreThoseOfTracingEveryByte) {
    const ChunkCase& c = GetParam();
    engine.state = NoteFrame;
    engine.LogComm.Open(file("a.txt").c_str(), 2);
    receive(kStream, c.cuts);
    receive(kLastFrame, {});
    engine.LogComm.Close();
    EXPECT_EQ(messages(file("a.txt")),
              (std::vector<std::string>{
                  openLine("a.txt"), "Recv(11):55 02 01 41 42 03 02 01 41 41 <ETX>", "frame 41",
                  "Recv(05):<STX> 01 40 40 <ETX>", "frame 40", "Recv(07):77 66 02 01 42 42 <ETX>",
                  "frame 42", "Trace To File is OFF"}));
}

std::vector<size_t> everyByte() {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < kStream.size(); ++i) cuts.push_back(i);
    return cuts;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveChunkTest,
                         ::testing::Values(ChunkCase{"OneChunk", {}},
                                           ChunkCase{"ByteByByte", everyByte()},
                                           ChunkCase{"AfterTheNoise", {1}},
                                           ChunkCase{"InsideTheBadFrame", {3}},
                                           ChunkCase{"RightAfterAGoodChecksum", {10}},
                                           ChunkCase{"RightAfterTheEtx", {11}},
                                           ChunkCase{"EndOfOneFrameAndStartOfTheNext", {8, 13}},
                                           ChunkCase{"AfterBothGoodChecksums", {10, 15}},
                                           ChunkCase{"BeforeTheTrailingNoise", {16}}),
                         [](const auto& info) { return info.param.name; });

// Data frames of 20 bytes each, one after the other.
Bytes manyFrames(int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        Bytes f = encodeFrame(static_cast<uint8_t>(i & 1), Bytes(20, static_cast<uint8_t>(i)));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST_F(ReceivePathTest, WithFrameLinesOffTheLogLockIsNeverTaken) {
    engine.state = IgnoreFrame;
    const Bytes chunk = manyFrames(40);
    struct Row {
        const char* name;
        int level;  // -1: no file
    };
    for (const Row& row : {Row{"no file", -1}, Row{"level 0", 0}, Row{"level 1", 1}}) {
        if (row.level >= 0) engine.LogComm.Open(file("a.txt").c_str(), row.level);
        const uint64_t before = engine.LogComm.LockTakes();
        engine.ReceiveChunk(chunk.data(), static_cast<int>(chunk.size()));
        EXPECT_EQ(engine.LogComm.LockTakes(), before) << row.name;
        engine.LogComm.Close();
    }
}

TEST_F(ReceivePathTest, FrameLinesTakeTheLockOncePerLineAndOncePerChunk) {
    engine.state = IgnoreFrame;
    Bytes chunk = manyFrames(40);
    chunk.push_back(0x55);  // noise after the last frame, kept for the next line
    engine.LogComm.Open(file("a.txt").c_str(), 2);
    const uint64_t before = engine.LogComm.LockTakes();
    engine.ReceiveChunk(chunk.data(), static_cast<int>(chunk.size()));
    // One take per "Recv" line and one for the rest of the chunk, where
    // tracing each byte took one per byte (over a thousand here).
    ASSERT_GT(chunk.size(), 1000u);
    EXPECT_EQ(engine.LogComm.LockTakes() - before, 40u + 1);
    engine.LogComm.Close();
    EXPECT_EQ(messages(file("a.txt")).size(), 40u + 2);
}

TEST_F(ReceivePathTest, SwitchingFrameLinesOnStartsAFreshLine) {
    // A good checksum marked while frame lines were off must not cut the
    // first line after they are switched on.
    engine.state = IgnoreFrame;
    engine.LogComm.Open(file("a.txt").c_str(), 1);
    const Bytes upToChecksum{0x02, 0x01, 0x41, 0x41};
    receive(upToChecksum, {});
    engine.LogComm.Open(file("a.txt").c_str(), 2);
    receive(Bytes{0x03, 0x55, 0x02, 0x01, 0x40, 0x40, 0x03, 0x66}, {});
    engine.LogComm.Close();
    EXPECT_EQ(messages(file("a.txt")),
              (std::vector<std::string>{openLine("a.txt"), "Recv(07):03 55 02 01 40 40 <ETX>",
                                        "Trace To File is OFF"}));
}

}  // namespace
}  // namespace linktest

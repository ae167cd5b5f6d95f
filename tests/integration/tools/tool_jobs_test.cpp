// The tool's everyday jobs against the simulator: listing the ports and
// their holders, watching the field while cards come and go, a whole M1
// card dumped and restored, and APDU scripts that stop at an unexpected
// status word.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "hex_text.h"
#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/processor_card.h"
#include "tollrdr_sim/reader_model.h"
#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

using sim::Bytes;
using sim::M1Card;

// Drives the longer jobs of the tool, where one run depends on what an earlier one left behind or
// on what happens to the card meanwhile. Short jobs run to their end through ToolLane and are then
// checked against the output, the files they wrote and the requests the simulator recorded. The
// monitor runs as a live process instead: a test waits for a line, changes the field, and only
// then waits for the next line, so no event can be missed. Image tests dump a card to a file and
// feed that file, whole or altered, to a restore. The deadline here bounds the waits on live
// processes.
constexpr std::chrono::seconds kDeadline{20};

// Gives the first line that begins with start, or an empty string when there is none, which
// callers also use to show that a row is absent. Searching backwards from position 0 can match at
// the beginning only, so it is a plain prefix test.
std::string lineWith(const std::string& out, const std::string& start) {
    for (const std::string& l : lines(out)) {
        if (l.rfind(start, 0) == 0) return l;
    }
    return "";
}

// ---- ports ----

TEST(ToolPorts, ListsTheMappedDeviceAndItsHolder) {
    ToolLane lane("none");
    const std::string dev = lane.sim().devicePath();
    ProgramRun run = lane.tool("m1", {"ports"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.out).front(), "configuration  " + lane.dir() + "/tolvcomm.ini");
    std::string padded = dev;
    // The name column is 15 wide, or one more than the name if that is longer: a name of 10
    // characters gets 5 spaces, one of 15 gets a single space.
    padded.resize(std::max<size_t>(dev.size() + 1, 15), ' ');
    // The space after the name keeps /dev/pts/1 from matching the row of /dev/pts/10. The pid is
    // that of this process because the simulator, and with it the pty, lives in the test program;
    // that alone does not make the port held.
    EXPECT_EQ(lineWith(run.out, dev + " "), padded + "free (a pty of pid " +
                                                std::to_string(::getpid()) +
                                                " (tools_tests)); ports COM1 (115200 baud)")
        << run.out;

    // A program that takes the port (with the lock, as the library does).
    const int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The lock belongs to the open descriptor, so the descriptor must stay open until the tool has
    // run; closing it gives the lock up. LOCK_NB makes the test fail at once if the lock is taken,
    // where it would otherwise hang.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    run = lane.tool("m1", {"--json", "ports"});
    ::close(fd);
    ASSERT_EQ(run.status, 0) << run.err;
    const JsonValue j = parseJson(run.out);
    const JsonValue* mine = nullptr;
    // The row is looked up by its device name and not by position, so other devices in the list do
    // not disturb the test.
    for (const auto& d : j["devices"].items) {
        if (d["device"].string == dev) mine = &d;
    }
    ASSERT_NE(mine, nullptr) << run.out;
    EXPECT_TRUE((*mine)["exists"].boolean);
    EXPECT_EQ((*mine)["state"].string,
              "held by pid " + std::to_string(::getpid()) + " (tools_tests) (locked)");
    ASSERT_EQ((*mine)["ports"].items.size(), 1u);
    EXPECT_EQ((*mine)["ports"].items[0].string, "COM1");
    ASSERT_EQ((*mine)["holders"].items.size(), 1u);
    EXPECT_TRUE((*mine)["holders"].items[0]["locked"].boolean);
    // The tool opened nothing: the simulator saw no byte.
    EXPECT_TRUE(lane.sim().bytesReceived().empty());
}

TEST(ToolPorts, MappedDeviceThatIsMissing) {
    ToolLane lane("none");
    // Replaces the lane's own configuration. Both ports name the same device, which must give one
    // row with the two ports in it, and a bare name is taken as one under /dev.
    lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=ttyUSB97:9600\nCOM2=ttyUSB97:9600\n");
    const ProgramRun run = lane.tool("m1", {"ports"});
    // A mapped device that is not there is something to report, not a failure of the command.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lineWith(run.out, "/dev/ttyUSB97"),
              "/dev/ttyUSB97  missing; ports COM1 (9600 baud), COM2 (9600 baud)");
}

TEST(ToolPorts, StableNameAndItsDeviceAreOneRow) {
    ToolLane lane("none");
    const std::string dev = lane.sim().devicePath();
    const std::string link = lane.dir() + "/reader";
    ASSERT_EQ(::symlink(dev.c_str(), link.c_str()), 0);
    // Names in the configuration are taken relative to /dev, so a leading .. leads out of it
    // again: a link at /tmp/x/reader is written as ../tmp/x/reader and becomes
    // /dev/../tmp/x/reader.
    lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=.." + link + ":9600\n");
    const ProgramRun run = lane.tool("m1", {"ports"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The row stands under the device the link leads to, and the configured name follows as a
    // remark.
    EXPECT_NE(lineWith(run.out, dev + " ").find("; ports COM1 (9600 baud, as /dev/.." + link + ")"),
              std::string::npos)
        << run.out;
    // Without resolving the link the tool would print a second row under the configured name.
    EXPECT_EQ(lineWith(run.out, "/dev/.."), "") << run.out;
}

// ---- monitor ----

TEST(ToolMonitor, OneLinePerCardInAndOut) {
    // Here the simulator is a program of its own and the card is moved by control commands, so the
    // tool and the reader share nothing with the test process.
    SimProgram sim({"--card", "m1"});
    ASSERT_TRUE(sim.running()) << sim.startError();
    ProgramProcess monitor(TOLLRDR_TOOL_PROGRAM, {"--config-dir", sim.dir(), "monitor", "--count",
                                                  "3", "--interval", "20"});
    // Each line is there while the command still runs (flushed into the pipe).
    ASSERT_TRUE(monitor.waitForOutput("card in ", kDeadline)) << monitor.out();
    // The card may go only after its arrival was printed. Taken out earlier, it could be gone
    // before the tool had looked once, and the expected sequence would not come about.
    EXPECT_EQ(sim.control("remove"), "ok card card taken out");
    ASSERT_TRUE(monitor.waitForOutput("card out", kDeadline)) << monitor.out();
    EXPECT_EQ(sim.control("insert card"), "ok card card in the field");
    // No signal is needed: in, out and in make the three events of --count 3, and the program then
    // ends by itself with status 0.
    const ProgramRun run = monitor.wait(kDeadline);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto out = lines(run.out);
    // One heading and three events.
    ASSERT_EQ(out.size(), 4u) << run.out;
    EXPECT_NE(out[0].find("  watching COM1 (Ctrl-C ends)"), std::string::npos) << out[0];
    // The blank after "card in" brings it to the length of "card out", so the columns behind it
    // line up.
    const char* events[] = {"card in ", "card out", "card in "};
    for (int i = 0; i < 3; ++i) {
        // "2025-12-24 10:11:12.345  card in   1 M1 card  serial 12345678"
        const std::string& l = out[1 + i];
        // Guards the fixed positions used below, since substr throws when it starts past the end
        // of the line.
        ASSERT_GT(l.size(), 25u) << l;
        EXPECT_EQ(l[4], '-');
        EXPECT_EQ(l[13], ':');
        // The time stamp takes the first 23 characters and changes from run to run, so only two of
        // its separators are checked; from there on the text is compared exactly. The line for a
        // removed card still names the card that left.
        EXPECT_EQ(l.substr(23), std::string("  ") + events[i] + "  1 M1 card  serial 12345678");
    }
}

TEST(ToolMonitor, JsonEventsAsTheyHappen) {
    ToolLane lane("m1");
    // Without --count the monitor has no end of its own, so the test has to interrupt it.
    auto monitor = lane.start("m1", {"--json", "monitor", "--interval", "20"});
    ASSERT_TRUE(monitor->waitForOutput("\"event\":\"card_in\"", kDeadline)) << monitor->out();
    lane.sim().model().removeCard();
    ASSERT_TRUE(monitor->waitForOutput("\"event\":\"card_out\"", kDeadline)) << monitor->out();
    monitor->signal(SIGINT);
    const ProgramRun run = monitor->wait(kDeadline);
    // 128 plus the signal number, 2 for SIGINT, as shells report it.
    EXPECT_EQ(run.status, 130) << run.err;
    const auto out = lines(run.out);
    // Each line is an object of its own: the arrival, the removal and a closing one that tells why
    // the run ended. The heading of the plain form must not appear, as it would not parse.
    ASSERT_EQ(out.size(), 3u) << run.out;
    EXPECT_EQ(parseJson(out[0])["serial"].string, "12345678");
    EXPECT_EQ(parseJson(out[1])["card_type"].number, 1);
    const JsonValue end = parseJson(out[2]);
    EXPECT_EQ(end["command"].string, "monitor");
    EXPECT_EQ(end["interrupted"].string, "SIGINT");
    EXPECT_EQ(end["exit_status"].number, 130);
    // The interrupt must not leave the reader open; this holds only once the process has ended, so
    // it comes after the wait.
    EXPECT_FALSE(lane.sim().model().isOpen());
}

TEST(ToolMonitor, ReaderThatFallsSilentAndReturns) {
    ToolLane lane("m1");
    auto monitor = lane.start("m1", {"monitor", "--interval", "20"});
    ASSERT_TRUE(monitor->waitForOutput("card in ", kDeadline)) << monitor->out();
    // The card stays in the field while the reader is silent, so any later "card out" would be a
    // false event drawn from a failed poll.
    lane.sim().setSilent(true);
    ASSERT_TRUE(
        monitor->waitForOutput("reader not answering: JT_OpenCard -2000, last error ", kDeadline))
        << monitor->out();
    lane.sim().setSilent(false);
    ASSERT_TRUE(monitor->waitForOutput("reader answering again", kDeadline)) << monitor->out();
    monitor->signal(SIGINT);
    const ProgramRun run = monitor->wait(kDeadline);
    EXPECT_EQ(run.status, 130) << run.err;
    // Said once each, and the card it still finds is no new arrival.
    const std::string& out = run.out;
    // The first and the last place found are the same, so the text occurs once. The monitor polls
    // many times during the silence and must speak only when the state changes.
    EXPECT_EQ(out.find("reader not answering"), out.rfind("reader not answering")) << out;
    EXPECT_EQ(out.find("card in "), out.rfind("card in ")) << out;
    EXPECT_EQ(out.find("card out"), std::string::npos) << out;
}

// ---- m1-dump / m1-restore ----

M1Card::Key keyOf(uint8_t base, int sector) {
    // Gives a key whose bytes count up from the base, shifted by 0x10 for each sector: base 0xA0
    // and sector 2 give C0 C1 C2 C3 C4 C5. The cast wraps at 256, so sector 6 starts again at 00
    // and sector 16 repeats sector 0.
    M1Card::Key k{};
    for (int i = 0; i < 6; ++i) k[i] = static_cast<uint8_t>(base + i + sector * 0x10);
    return k;
}

std::string hex(const uint8_t* b, size_t n) { return testsupport::hexText(b, n); }

// A card with a pattern in every data block and its own keys per sector,
// and the key file that knows them.
std::shared_ptr<M1Card> patternedCard(M1Card::Size size, ToolLane& lane) {
    auto card = std::make_shared<M1Card>(size, std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4});
    std::string keys = "# sector key-A key-B\n";
    for (int s = 0; s < card->sectorCount(); ++s) {
        card->setSectorKeys(s, keyOf(0xA0, s), keyOf(0xB0, s));
        keys += std::to_string(s) + " " + hex(keyOf(0xA0, s).data(), 6) + " " +
                hex(keyOf(0xB0, s).data(), 6) + "\n";
    }
    // Block 0 is left as the card was made, because it holds the manufacturer's data.
    for (int b = 1; b < card->blockCount(); ++b) {
        // A pattern in a trailer would replace the sector's keys and access bits, and the key file
        // written below would no longer fit the card.
        if (M1Card::trailerOf(M1Card::sectorOf(b)) == b) continue;
        M1Card::Block data{};
        // The first byte is seven times the block number, reduced to a byte, and the rest count
        // up: block 5 holds 23 to 32 in hex. Neighbouring blocks therefore differ, and a block
        // restored to the wrong place shows.
        for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(b * 7 + i);
        card->setBlock(b, data);
    }
    // Written as a private file, since the tool refuses a key file that others may read.
    lane.writeFile("card.keys", keys, true);
    return card;
}

// Drops blank lines and comments, so the entry at index n of a whole dump is the line of block n.
std::vector<std::string> dataLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : lines(text)) {
        if (!l.empty() && l[0] != '#') out.push_back(l);
    }
    return out;
}

// Tells whether a write was even attempted, by the first byte of each recorded request; whether
// the card accepted it does not matter. The cast only allows reading the records through a const
// reference.
bool anyWriteReached(const sim::Simulator& sim) {
    for (const auto& r : const_cast<sim::Simulator&>(sim).records()) {
        if (!r.bytes.empty() && r.bytes[0] == M1Card::kWriteBlockCode) return true;
    }
    return false;
}

class ToolM1Image : public ::testing::TestWithParam<M1Card::Size> {};

TEST_P(ToolM1Image, DumpAndRestoreRoundTrip) {
    ToolLane lane("none");
    const auto original = patternedCard(GetParam(), lane);
    const int blocks = original->blockCount();
    const int sectors = original->sectorCount();
    lane.sim().model().insertCard(original);
    const std::string dump = lane.dir() + "/card.dump";
    ProgramRun run = lane.tool("m1", {"m1-dump", "--keys", lane.dir() + "/card.keys", dump});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(lines(run.out).back(), "dumped " + std::to_string(blocks) + " blocks of " +
                                         std::to_string(sectors) + " sectors to " + dump);
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One line per block; trailers as the card returns them (key A zeros).
    const std::vector<std::string> image = dataLines(lane.readFile("card.dump"));
    ASSERT_EQ(image.size(), static_cast<size_t>(blocks));
    EXPECT_EQ(image[0], "000 " + hex(original->block(0).data(), 16));
    EXPECT_EQ(image[5], "005 " + hex(original->block(5).data(), 16));
    EXPECT_EQ(image[3], "003 000000000000FF078069" + hex(keyOf(0xB0, 0).data(), 6));
    char last[16];
    std::snprintf(last, sizeof last, "%03d ", blocks - 1);
    EXPECT_EQ(image.back().substr(0, 4), last);

    // Onto a blank card (transport keys): the data blocks only. It is
    // another card, so the restore needs --force.
    auto blank = std::make_shared<M1Card>(GetParam());
    lane.sim().model().insertCard(blank);
    lane.sim().clearRecords();
    run = lane.tool("m1", {"m1-restore", "--force", dump});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const int dataBlocks = blocks - sectors - 1;
    EXPECT_EQ(lines(run.out).back(),
              "restored " + std::to_string(dataBlocks) + " blocks from " + dump +
                  "; skipped block 0 (--write-block0 writes it) and " + std::to_string(sectors) +
                  " trailers (--write-trailers writes them)");
    const M1Card fresh(GetParam());
    for (int b = 0; b < blocks; ++b) {
        const bool kept = b == 0 || M1Card::trailerOf(M1Card::sectorOf(b)) == b;
        EXPECT_EQ(blank->block(b), kept ? fresh.block(b) : original->block(b)) << "block " << b;
    }
    for (const auto& r : lane.sim().records()) {
        if (r.bytes[0] == M1Card::kWriteBlockCode) {
            EXPECT_NE(r.bytes[1], 0) << "block 0 written";
        }
    }

    // With the trailers: access bits and key B from the dump, key A kept
    // (the dump holds zeros there; the key file gives the card's own).
    run = lane.tool("m1", {"m1-restore", "--force", "--write-trailers", dump});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (int s = 0; s < sectors; ++s) {
        const auto t = blank->block(M1Card::trailerOf(s));
        EXPECT_EQ(hex(t.data(), 16), "FFFFFFFFFFFFFF078069" + hex(keyOf(0xB0, s).data(), 6))
            << "sector " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Tool, ToolM1Image, ::testing::Values(M1Card::Size::k1K, M1Card::Size::k4K),
                         [](const auto& info) {
                             return info.param == M1Card::Size::k1K ? "Card1K" : "Card4K";
                         });

TEST(ToolM1Image, SectorWithUnknownKeysIsMarkedAndFails) {
    ToolLane lane("none");
    auto card = patternedCard(M1Card::Size::k1K, lane);
    lane.sim().model().insertCard(card);
    // The star line applies to sectors without a line of their own, and a dash means that the key
    // is not known. Only sector 0 gets a key that fits; the others are tried with a transport key
    // that this card does not have.
    lane.writeFile("other.keys", "* FFFFFFFFFFFF -\n0 " + hex(keyOf(0xA0, 0).data(), 6) + " -\n",
                   true);
    const ProgramRun run =
        lane.tool("m1", {"--json", "m1-dump", "--keys", lane.dir() + "/other.keys", "--size", "1k",
                         lane.dir() + "/card.dump"});
    // The command fails, yet the dump is still written with what could be read.
    EXPECT_EQ(run.status, 1) << run.err;
    const JsonValue j = parseJson(run.out);
    EXPECT_EQ(j["step"].string, "JT_ReadBlock");
    EXPECT_EQ(j["last_error"].number, M1Card::kAuthFailed);
    EXPECT_NE(j["error"].string.find("sectors 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 "
                                     "could not be read"),
              std::string::npos)
        << j["error"].string;
    const auto image = dataLines(lane.readFile("card.dump"));
    // Blocks that could not be read keep their line, with a dash for the data, so the file stays
    // complete and a gap can be told from a shortened dump. Block 4 is the first of sector 1.
    ASSERT_EQ(image.size(), 64u);
    EXPECT_EQ(image[1], "001 " + hex(card->block(1).data(), 16));
    EXPECT_EQ(image[4], "004 -");
}

// The reader drops the answer of one read: that block alone is lost (its
// sector named, its line "-"), in about one time-out, and every other block
// is read.
TEST(ToolM1Image, ADroppedReadLosesThatBlockOnly) {
    ToolLane lane("none");
    auto card = patternedCard(M1Card::Size::k1K, lane);
    lane.sim().model().insertCard(card);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    lane.sim().setHandler([dropped](const sim::Bytes& r) -> std::optional<sim::Bytes> {
        if (r[0] == M1Card::kReadBlockCode && r[1] == 9 && !dropped->exchange(true)) {
            return sim::Bytes{};  // taken, never answered
        }
        return std::nullopt;
    });
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = lane.tool("m1", {"m1-dump", "--keys", lane.dir() + "/card.keys",
                                            "--size", "1k", lane.dir() + "/card.dump"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("sectors 2 could not be read"), std::string::npos) << run.err;
    const auto image = dataLines(lane.readFile("card.dump"));
    ASSERT_EQ(image.size(), 64u);
    for (int b = 0; b < 64; ++b) {
        char number[4];
        std::snprintf(number, sizeof number, "%03d", b);
        if (b == 9) {
            EXPECT_EQ(image[b], "009 -");
        } else {
            EXPECT_NE(image[b], std::string(number) + " -") << "block " << b << " lost too";
        }
    }
}

TEST(ToolM1Image, OnlyAnM1CardIsDumped) {
    ToolLane lane("cpu");
    const ProgramRun run = lane.tool("m1", {"m1-dump", lane.dir() + "/card.dump"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "tollrdr: the card in the field is a processor card of the first kind, not an M1 "
              "card\n");
    // The card type must be settled before any block is read, and no file may be left behind for a
    // card that was never dumped.
    for (const auto& r : lane.sim().records()) EXPECT_NE(r.bytes[0], M1Card::kReadBlockCode);
    EXPECT_EQ(::access((lane.dir() + "/card.dump").c_str(), F_OK), -1);
}

TEST(ToolM1Image, Block0IsWrittenLastAndOnlyWhenAsked) {
    ToolLane lane("none");
    auto card = patternedCard(M1Card::Size::k1K, lane);
    lane.sim().model().insertCard(card);
    const std::string dump = lane.dir() + "/card.dump";
    const std::string keys = lane.dir() + "/card.keys";
    ASSERT_EQ(lane.tool("m1", {"m1-dump", "--keys", keys, dump}).status, 0);
    // A card whose block 0 cannot be written, as most cannot.
    lane.sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        // Answers a write to block 0 with the reader's code 9 and gives nothing back for other
        // requests, which leaves them to the simulator's normal handling.
        if (request.size() > 1 && request[0] == M1Card::kWriteBlockCode && request[1] == 0) {
            return Bytes{M1Card::kWriteBlockCode, 0x09};
        }
        return std::nullopt;
    });
    lane.sim().clearRecords();
    const ProgramRun run =
        lane.tool("m1", {"--json", "m1-restore", "--keys", keys, "--write-block0", dump});
    EXPECT_EQ(run.status, 1);
    const JsonValue j = parseJson(run.out);
    EXPECT_EQ(j["step"].string, "JT_WriteBlock");
    EXPECT_EQ(j["last_error"].number, 9);
    // Searching from position 0 checks the beginning of the message only. The 47 blocks are the
    // data blocks of a 1K card, so the one that is likely to fail comes last and costs nothing of
    // the rest.
    EXPECT_EQ(j["error"].string.rfind("block 0 could not be written (-2000, last error 9 (the "
                                      "reader's return code)); 47 blocks were written before it",
                                      0),
              0u)
        << j["error"].string;
    // The block numbers in the order they were sent, refused attempts included.
    std::vector<int> written;
    for (const auto& r : lane.sim().records()) {
        if (r.bytes[0] == M1Card::kWriteBlockCode) written.push_back(r.bytes[1]);
    }
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), 0);
    EXPECT_EQ(std::count(written.begin(), written.end(), 0), 2);  // key B, then key A
}

// Restores refused before anything is written.
struct RefusedRestore {
    // Also chooses the file to restore: the test compares it with DumpOfABiggerCard, so renaming
    // that case changes what it does.
    std::string name;
    std::function<std::string(const std::string& dump)> edit;  // the dump file to restore
    // An argument may begin with {dir}, which stands for the lane's directory; the path is not
    // known when the table is built.
    std::vector<std::string> args;
    // Part of the message on standard error; {dir} may stand anywhere in it.
    std::string error;
};

class ToolM1RefusedRestore : public ::testing::TestWithParam<RefusedRestore> {};

TEST_P(ToolM1RefusedRestore, WritesNothing) {
    const RefusedRestore& c = GetParam();
    ToolLane lane("none");
    auto card = std::make_shared<M1Card>(M1Card::Size::k1K);
    lane.sim().model().insertCard(card);
    ASSERT_EQ(lane.tool("m1", {"m1-dump", "--size", "4k", lane.dir() + "/4k.dump"}).status, 1);
    ASSERT_EQ(lane.tool("m1", {"m1-dump", lane.dir() + "/1k.dump"}).status, 0);
    lane.writeFile("restore.dump", c.edit(lane.readFile("1k.dump")));
    lane.writeFile("4k.copy", lane.readFile("4k.dump"));
    lane.writeFile("open.keys", "* FFFFFFFFFFFF FFFFFFFFFFFF\n");  // mode 0644
    lane.writeFile("nokeyA.keys", "* - FFFFFFFFFFFF\n", true);
    lane.sim().clearRecords();
    std::vector<std::string> args = {"m1-restore"};
    for (std::string a : c.args) {
        if (a.rfind("{dir}", 0) == 0) a.replace(0, 5, lane.dir());
        args.push_back(a);
    }
    const bool bigger = c.name.rfind("DumpOfABiggerCard", 0) == 0;
    args.push_back(lane.dir() + "/" + (bigger ? "4k.copy" : "restore.dump"));
    const ProgramRun run = lane.tool("m1", args);
    EXPECT_EQ(run.status, 1) << run.out;
    std::string expected = c.error;
    for (size_t at; (at = expected.find("{dir}")) != std::string::npos;)
        expected.replace(at, 5, lane.dir());
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    EXPECT_FALSE(anyWriteReached(lane.sim()));
}

// Puts another text in place of each line with the given beginning and keeps the others, so the
// line numbers stay the same and an error message can be checked for its line.
std::string replaceLine(const std::string& dump, const std::string& start,
                        const std::string& with) {
    std::string out;
    for (const std::string& l : lines(dump)) out += (l.rfind(start, 0) == 0 ? with : l) + "\n";
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ToolM1RefusedRestore,
    ::testing::Values(
        RefusedRestore{"TrailerWithBrokenAccessBits",
                       [](const std::string& d) {
                           return replaceLine(d, "007 ", "007 FFFFFFFFFFFFFF078F69FFFFFFFFFFFF");
                       },
                       {"--write-trailers"},
                       "the trailer of sector 1 is not written: its access bits FF 07 8F do not "
                       "agree with their inverted copy (the sector would be locked for good); "
                       "nothing was written"},
        RefusedRestore{"TrailerKeyNobodyKnows",
                       [](const std::string& d) { return d; },
                       {"--write-trailers", "--keys", "{dir}/nokeyA.keys"},
                       "holds key A as zeros (a card reads it so) and the key file does not know"},
        RefusedRestore{"DumpOfABiggerCard",
                       [](const std::string& d) { return d; },
                       {},
                       "4k.copy holds a 4K card, the card in the field is a 1K card; nothing was "
                       "written (--force restores it anyway)"},
        // --force restores another card's dump, but never past the card's end.
        RefusedRestore{"DumpOfABiggerCardForced",
                       [](const std::string& d) { return d; },
                       {"--force"},
                       "block 64 lies beyond this 1K card; nothing was written"},
        RefusedRestore{"KeyFileOthersMayRead",
                       [](const std::string& d) { return d; },
                       {"--keys", "{dir}/open.keys"},
                       "key file {dir}/open.keys refused: group or others may read or write it"},
        RefusedRestore{"BadLineInTheDump",
                       [](const std::string& d) { return replaceLine(d, "010 ", "010 12345"); },
                       {},
                       "restore.dump:14: block data is 32 hex digits, or -"}),
    [](const auto& info) { return info.param.name; });

// ---- apdu --script ----

struct ScriptCard {
    // Shared with the reader model, so the commands the card received can still be read after the
    // tool has ended.
    std::shared_ptr<sim::ProcessorCard> card;
    // Prepares the answers and puts the card into the field, so the lane must exist first and the
    // tool must run afterwards. The two reads differ in their length byte only: 4 gives 6A82 and 8
    // gives data.
    explicit ScriptCard(ToolLane& lane)
        : card(std::make_shared<sim::ProcessorCard>(std::array<uint8_t, 4>{1, 2, 3, 4},
                                                    std::set<uint16_t>{0x3F00})) {
        card->setResponse({0x00, 0x84, 0x00, 0x00, 0x08},
                          sim::ApduResponse::status(0x9000, {1, 2, 3, 4, 5, 6, 7, 8}));
        card->setResponse({0x00, 0xB0, 0x00, 0x00, 0x04}, sim::ApduResponse::status(0x6A82, {}));
        card->setResponse({0x00, 0xB0, 0x00, 0x00, 0x08},
                          sim::ApduResponse::status(0x9000, {9, 9, 9, 9, 9, 9, 9, 9}));
        lane.sim().model().insertCard(card);
    }
    // The APDUs of the script that reached the card (the typing selections
    // of JT_OpenCard come first).
    std::vector<Bytes> scriptApdus() const {
        std::vector<Bytes> out;
        bool started = false;
        for (const Bytes& c : card->commands()) {
            // The script's own first command marks the start, and from there everything counts.
            // Another run on the same card would add its typing commands as well, so this is meant
            // to be called after a single run.
            started = started || c == Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
            if (started) out.push_back(c);
        }
        return out;
    }
};

const char kScript[] =
    "# select the master file\n"
    "00 A4 00 00 02 3F 00\n"
    "\n"
    "0084000008   # a challenge\n"
    "00b0000004\n"
    "00B0000008\n";

TEST(ToolApduScript, StopsAtTheFirstUnexpectedStatusWord) {
    ToolLane lane("none");
    ScriptCard sc(lane);
    lane.writeFile("t.apdu", kScript);
    const std::string script = lane.dir() + "/t.apdu";
    ProgramRun run = lane.tool("m1", {"apdu", "--script", script});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "tollrdr: status word 6A82 (file not found) is not the expected 9000: stopped at "
              "line 5 of " +
                  script + "\n");
    EXPECT_NE(run.out.find("Sending: 00A40000023F00\nReceived: (no data) (SW 9000)\n"
                           "Sending: 0084000008\nReceived: 0102030405060708 (SW 9000)\n"
                           "Sending: 00B0000004\nReceived: (no data) (SW 6A82: file not found)\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("00B0000008"), std::string::npos) << run.out;
    ASSERT_EQ(sc.scriptApdus().size(), 3u);
    EXPECT_EQ(sc.scriptApdus().back(), (Bytes{0x00, 0xB0, 0x00, 0x00, 0x04}));

    // The same status word allowed: the script runs to its end.
    run = lane.tool("m1", {"--json", "apdu", "--script", script, "--expect", "9000,6AXX"});
    ASSERT_EQ(run.status, 0) << run.err;
    const JsonValue j = parseJson(run.out);
    ASSERT_EQ(j["exchanges"].items.size(), 4u);
    EXPECT_EQ(j["exchanges"].items[3]["line"].number, 6);
    EXPECT_EQ(j["exchanges"].items[2]["sw"].string, "6A82");
    EXPECT_EQ(j["exchanges"].items[3]["sw"].string, "9000");
    EXPECT_EQ(j["exchanges"].items[3]["data"].string, "0909090909090909");
}

TEST(ToolApduScript, FromStandardInputWithJson) {
    ToolLane lane("none");
    ScriptCard sc(lane);
    const std::string input = kScript;
    ProgramProcess p(TOLLRDR_TOOL_PROGRAM,
                     {"--config-dir", lane.dir(), "--json", "apdu", "--script", "-"}, &input);
    const ProgramRun run = p.wait(kDeadline);
    EXPECT_EQ(run.status, 1) << run.err;
    const JsonValue j = parseJson(run.out);
    EXPECT_FALSE(j["ok"].boolean);
    EXPECT_EQ(j["code"].number, 0x6A82);
    EXPECT_EQ(j["last_error"].number, 0);
    EXPECT_EQ(j["error"].string,
              "status word 6A82 (file not found) is not the expected 9000: stopped at line 5 of "
              "standard input");
    EXPECT_EQ(j["exchanges"].items.size(), 3u);
}

TEST(ToolApduScript, BadLineSendsNothing) {
    ToolLane lane("none");
    ScriptCard sc(lane);
    // The first two lines are good and only the third is wrong, so a tool that sent line by line
    // would have reached the card before noticing.
    lane.writeFile("bad.apdu", "00A40000023F00\n0084000008\n00B0 00 0G 04\n");
    const ProgramRun run = lane.tool("m1", {"apdu", "--script", lane.dir() + "/bad.apdu"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tollrdr: " + lane.dir() + "/bad.apdu:3: bad APDU, not a hex digit: 'G'\n");
    // Not even the opening of the reader was recorded: the script is checked in full first.
    EXPECT_EQ(lane.sim().recordCount(), 0u);
}

}  // namespace
}  // namespace tollrdr::tooltest

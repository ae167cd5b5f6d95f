// What keeps a typo from reaching a card: numbers read as decimal (never
// octal), m1-write's guard of block 0 and the trailers, and m1-restore's
// check that the dump belongs to the card in the field. Each runs the real
// program against the simulator and looks at what reached the reader.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/reader_model.h"
#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

using sim::Bytes;
using sim::M1Card;

// The block numbers of the block requests that reached the reader.
std::vector<int> blocksOf(const ToolLane& lane, uint8_t code) {
    std::vector<int> out;
    // The cast lets callers pass a const lane although sim() is not a const method. The records
    // are just read through it.
    for (const auto& r : const_cast<ToolLane&>(lane).sim().records()) {
        // Byte 0 of a request is its code and byte 1 the block number, so shorter records are
        // passed over before byte 1 is touched. Order and repeats are kept: a block asked for
        // twice appears twice.
        if (r.bytes.size() > 1 && r.bytes[0] == code) out.push_back(r.bytes[1]);
    }
    return out;
}

// ---- numbers ----

struct NumberCase {
    // Used unchanged as the test's name, so it may hold letters, digits and underscores but no
    // hyphen.
    std::string name;
    std::vector<std::string> args;
    // Called after the run has ended with status 0, and given the lane so that it can look at what
    // reached the simulator.
    std::function<void(ToolLane&)> expect;
};

class ToolNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ToolNumbers, AreDecimalWithLeadingZeros) {
    const NumberCase& c = GetParam();
    // A fresh lane for each case, so the records and the beep count hold this one run.
    ToolLane lane("m1");
    const ProgramRun run = lane.tool("m1", c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    c.expect(lane);
}

void readsBlock(ToolLane& lane, int block) {
    // The whole list is compared: exactly one read request, for this block. A second request or a
    // neighbouring block fails.
    EXPECT_EQ(blocksOf(lane, M1Card::kReadBlockCode), std::vector<int>{block});
}

// Read as octal, 017 would be block 15 and 010 block 8, both valid blocks, so the mistake would
// pass without an error. 09 is not an octal number at all. Hex needs its prefix: 0x10 is block 16.
INSTANTIATE_TEST_SUITE_P(
    Tool, ToolNumbers,
    ::testing::Values(
        // The block numbers of a dump, copied as they are written there.
        NumberCase{"DumpStyleBlock017", {"m1-read", "017"}, [](ToolLane& l) { readsBlock(l, 17); }},
        NumberCase{"Block010", {"m1-read", "010"}, [](ToolLane& l) { readsBlock(l, 10); }},
        NumberCase{"Block09", {"m1-read", "09"}, [](ToolLane& l) { readsBlock(l, 9); }},
        NumberCase{"HexOnlyWith0x", {"m1-read", "0x10"}, [](ToolLane& l) { readsBlock(l, 16); }},
        NumberCase{"BeepTimes010",
                   {"beep", "--times", "010"},
                   [](ToolLane& l) { EXPECT_EQ(l.sim().model().beepCount(), 10); }}),
    [](const auto& info) { return info.param.name; });

// A plain TEST may share the name of the parameterized class: GoogleTest registers this one under
// ToolNumbers and the others under Tool/ToolNumbers.
TEST(ToolNumbers, WhatIsNoNumberIsRefusedBeforeTheReaderOpens) {
    ToolLane lane("m1");
    // Signs, blanks, exponents and a prefix without digits are all refused. Leading zeros are
    // allowed, so the last text fails for its value: 256 is one past block 255, the last block of
    // a 4K card.
    for (const char* text : {"0x", "+4", "-0", "4 ", "0o17", "1e1", "00000000000000000000256"}) {
        const ProgramRun run = lane.tool("m1", {"m1-read", text});
        EXPECT_EQ(run.status, 2) << text;
        EXPECT_NE(run.err.find(std::string("bad block number: ") + text), std::string::npos)
            << run.err;
    }
    // One lane serves the whole loop, so this holds for all the texts together.
    EXPECT_EQ(lane.sim().recordCount(), 0u);
}

// ---- m1-write ----

const std::string kZeros(32, '0');
// Transport keys and the transport access bits FF 07 80 69.
const std::string kSoundTrailer = "A0A1A2A3A4A5FF078069B0B1B2B3B4B5";

struct WriteCase {
    std::string name;
    std::vector<std::string> args;  // after "m1-write"
    // 2 where the block number alone forbids the write, 1 where the flag was given but the
    // trailer's content is unsound.
    int status;
    std::string message;  // in standard error
};

class ToolM1WriteGuard : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ToolM1WriteGuard, RefusesBeforeAnythingIsSent) {
    const WriteCase& c = GetParam();
    // A card is in the field, so it is the tool's own guard, and not an empty field, that must
    // stop the write.
    ToolLane lane("m1");
    std::vector<std::string> args{"m1-write"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = lane.tool("m1", args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(lane.sim().recordCount(), 0u) << "not even the reader is opened";
}

// Sectors 0 to 31 have 4 blocks and the later ones 16, and the last block of a sector is its
// trailer. Block 15 ends sector 3 (15 / 4 = 3), and block 255 ends sector 39 (32 + (255 - 128) /
// 16). Read as octal, 015 would be data block 13 and slip past the guard. An all-zero trailer has
// access bits 00 00 00, which cannot match their own inverse.
INSTANTIATE_TEST_SUITE_P(
    Tool, ToolM1WriteGuard,
    ::testing::Values(
        WriteCase{"Block0", {"000", kZeros}, 2, "block 0 is the manufacturer block"},
        WriteCase{"TrailerOfSector3",
                  {"015", kZeros},
                  2,
                  "block 15 is the trailer of sector 3 (its keys and access bits): it is "
                  "written only with --write-trailers"},
        WriteCase{"TrailerOf4KLargeSector", {"255", kZeros}, 2, "the trailer of sector 39"},
        WriteCase{"TrailerThatLocksTheSector",
                  {"--write-trailers", "7", kZeros},
                  1,
                  "the trailer of sector 1 is not written: its access bits 00 00 00 do not agree "
                  "with their inverted copy"}),
    [](const auto& info) { return info.param.name; });

TEST(ToolM1WriteGuard, WithTheFlagASoundTrailerIsWrittenAndTheDataBlockNextToItNeedsNone) {
    ToolLane lane("none");
    auto card = std::make_shared<M1Card>();
    lane.sim().model().insertCard(card);
    // Refused first, as a typo would be; then meant.
    EXPECT_EQ(lane.tool("m1", {"m1-write", "7", kSoundTrailer}).status, 2);
    // Also the baseline for the next check: no write has been sent so far, so the single 7 found
    // there belongs to the run with the flag.
    EXPECT_TRUE(blocksOf(lane, M1Card::kWriteBlockCode).empty());
    ProgramRun run = lane.tool("m1", {"m1-write", "--write-trailers", "7", kSoundTrailer});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(blocksOf(lane, M1Card::kWriteBlockCode), std::vector<int>{7});
    // The card now has keys A0.. and B0.. for sector 1; block 6 is data.
    run = lane.tool(
        "m1", {"m1-write", "--key", "A0A1A2A3A4A5", "006", "00112233445566778899AABBCCDDEEFF"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Byte 1 is compared because byte 0 of the data is 00, which would not tell the written block
    // from a blank one.
    EXPECT_EQ(card->block(6)[1], 0x11);
}

// ---- m1-restore ----

std::string dumpOf(ToolLane& lane, const std::string& name, const std::vector<std::string>& opts) {
    // The options go before the file name. EXPECT is used because ASSERT needs a function that
    // returns void, so the path is returned even if the dump failed, and the caller's restore then
    // fails in its turn.
    std::vector<std::string> args{"m1-dump"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(lane.dir() + "/" + name);
    const ProgramRun run = lane.tool("m1", args);
    EXPECT_EQ(run.status, 0) << run.err;
    return lane.dir() + "/" + name;
}

TEST(ToolM1Restore, ADumpOfAnotherCardIsRefusedUnlessForced) {
    ToolLane lane("none");
    lane.sim().model().insertCard(std::make_shared<M1Card>(M1Card::Size::k1K));
    const std::string dump = dumpOf(lane, "card.dump", {});
    // The same size as the dumped card, so the serial number is the one difference the check can
    // find.
    auto other =
        std::make_shared<M1Card>(M1Card::Size::k1K, std::array<uint8_t, 4>{0xAA, 0xBB, 0xCC, 0xDD});
    // Takes the place of the first card in the field.
    lane.sim().model().insertCard(other);
    // Drops the exchanges of the dump, so that the write check below covers the restore alone.
    lane.sim().clearRecords();
    ProgramRun run = lane.tool("m1", {"m1-restore", dump});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tollrdr: " + dump +
                           " was dumped from card 12345678, the card in the field is AABBCCDD; "
                           "nothing was written (--force restores it onto this card)\n");
    EXPECT_TRUE(blocksOf(lane, M1Card::kWriteBlockCode).empty());
    run = lane.tool("m1", {"m1-restore", "--force", dump});
    EXPECT_EQ(run.status, 0) << run.err;
    // A 1K card has 64 blocks. Without the 16 trailers and block 0 that leaves 47. rfind with
    // position 0 tests for a prefix, so the line may go on after the file name.
    EXPECT_EQ(lines(run.out).back().rfind("restored 47 blocks from " + dump, 0), 0u) << run.out;
}

TEST(ToolM1Restore, A1KDumpOnA4KCardIsRefused) {
    ToolLane lane("none");
    lane.sim().model().insertCard(std::make_shared<M1Card>(M1Card::Size::k1K));
    const std::string dump = dumpOf(lane, "card.dump", {});
    // Neither card is given a serial number, so both have the default one and the check of the
    // serial passes. The size has to be the reason for the refusal.
    lane.sim().model().insertCard(std::make_shared<M1Card>(M1Card::Size::k4K));
    lane.sim().clearRecords();
    const ProgramRun run = lane.tool("m1", {"m1-restore", dump});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("holds a 1K card, the card in the field is a 4K card; nothing was "
                           "written"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(blocksOf(lane, M1Card::kWriteBlockCode).empty());
}

TEST(ToolM1Restore, NamesTheBlocksTheDumpCouldNotRead) {
    ToolLane lane("m1");
    const std::string data = "00112233445566778899AABBCCDDEEFF";
    // Written by hand to match the lane's card in serial number and size, so that the restore gets
    // as far as the blocks. A dash marks a block that was not read.
    lane.writeFile("part.dump",
                   "# card 12345678 (1 M1 card), 4K: 40 sectors, 256 blocks\n"
                   "004 -\n005 " +
                       data + "\n006 -\n");
    const ProgramRun run = lane.tool("m1", {"--json", "m1-restore", lane.dir() + "/part.dump"});
    // Blocks missing from the dump are reported, but they do not make the restore fail.
    ASSERT_EQ(run.status, 0) << run.err;
    const JsonValue j = parseJson(run.out);
    EXPECT_EQ(j["written"].number, 1);
    ASSERT_EQ(j["not_read_blocks"].items.size(), 2u);
    EXPECT_EQ(j["not_read_blocks"].items[0].number, 4);
    EXPECT_EQ(j["not_read_blocks"].items[1].number, 6);
    // (Key B first, refused by the transport access bits, then key A.)
    const std::vector<int> written = blocksOf(lane, M1Card::kWriteBlockCode);
    // Compared as a set because block 5 is requested once for each key that is tried.
    EXPECT_EQ(std::set<int>(written.begin(), written.end()), std::set<int>{5});
    lane.sim().clearRecords();
    const ProgramRun text = lane.tool("m1", {"m1-restore", lane.dir() + "/part.dump"});
    EXPECT_NE(text.out.find("restored 1 blocks from " + lane.dir() +
                            "/part.dump; skipped blocks 4, 6 (- in the dump: not read when it "
                            "was taken)"),
              std::string::npos)
        << text.out;
}

// ---- m1-read / m1-write with the sector table ----

TEST(ToolM1Keys, TheBlockPicksItsSectorsKeyFromTheTable) {
    ToolLane lane("none");
    auto card = std::make_shared<M1Card>();
    // Sector 2 holds blocks 8 to 11, so blocks 9 and 10 below depend on these keys, while block 1
    // in sector 0 keeps the card's default ones.
    card->setSectorKeys(2, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
                        {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5});
    lane.sim().model().insertCard(card);
    // The * line serves sectors without a line of their own. Block 009 lies in sector 2 and takes
    // A0A1A2A3A4A5, and block 1 falls back to FFFFFFFFFFFF. The dash means that there is no key B
    // for sector 2.
    lane.writeFile("card.keys", "* FFFFFFFFFFFF FFFFFFFFFFFF\n2 A0A1A2A3A4A5 -\n", true);
    const std::string keys = lane.dir() + "/card.keys";
    ProgramRun run = lane.tool("m1", {"m1-read", "--keys", keys, "009"});
    EXPECT_EQ(run.status, 0) << run.err;
    run = lane.tool("m1", {"m1-read", "--keys", keys, "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Key B of sector 2 is not in the table: said before the reader opens.
    lane.sim().clearRecords();
    // The dash is not filled in from the * line: the tool says that the key is missing instead of
    // trying FFFFFFFFFFFF on the card.
    run = lane.tool("m1", {"m1-read", "--keys", keys, "--key-type", "B", "10"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tollrdr: " + keys + " has no key B for sector 2 (block 10)\n");
    EXPECT_EQ(lane.sim().recordCount(), 0u);
}

// ---- an open that fails says why ----

TEST(ToolOpen, ASilentReaderSaysWhyAndTheNextOpenWorks) {
    ToolLane lane("none");
    lane.sim().setSilent(true);
    ProgramRun run = lane.tool("m1", {"info"});
    EXPECT_EQ(run.status, 1);
    // The reason follows the general error and names the wait, the speed and the device, which is
    // what someone needs to check the wiring or the configuration.
    EXPECT_NE(run.err.find("the library says: Link not up: no answer within 4 s at 115200 baud on "
                           "/dev/" +
                           lane.sim().deviceName()),
              std::string::npos)
        << run.err;
    // The same lane answers again, so the next run shows that the failed open left nothing behind
    // that blocks the port.
    lane.sim().setSilent(false);
    run = lane.tool("m1", {"info"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The reason for the earlier failure must not turn up again in a run that succeeds.
    EXPECT_EQ(run.err, "");
}

TEST(ToolOpen, ASpeedThatIsNoLineSpeedIsWarnedAbout) {
    ToolLane lane("none");
    const std::string entry = lane.sim().deviceName() + ":250000";
    // Replaces the lane's own configuration, keeping the device and changing just the speed.
    lane.writeFile("tolvcomm.ini", "[COMMS]\nCOM1=" + entry + "\n");
    const ProgramRun run = lane.tool("m1", {"info"});
    EXPECT_EQ(run.status, 0) << run.err;
    // A warning and not an error: the run still ends with 0. The message names the speed really
    // used, which the user could not tell from the entry.
    EXPECT_EQ(run.err, "tollrdr: warning: " + entry +
                           ": 250000 is not a line speed; the line runs at 38400 baud\n");
}

}  // namespace
}  // namespace tollrdr::tooltest

namespace tollrdr::tooltest {
namespace {

// ---- JSON is always valid UTF-8 ----

// Whether a text is well-formed UTF-8 (RFC 3629).
bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The length of the sequence, taken from its first byte. It is 0 for bytes that cannot
        // start one: 80 to BF only continue a sequence, C0 and C1 would be overlong, and F5 and
        // above lie past the last code point.
        size_t n = c < 0x80                 ? 1
                   : c >= 0xC2 && c <= 0xDF ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
        // The length is checked before the inner loop, which would otherwise read past the end of
        // a text that is cut off inside a character.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            // Continuation bytes have 10 as their top two bits. For ASCII, n is 1 and the loop
            // does not run.
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

TEST(ToolJson, ReaderTextsInGbkAndOtherBytesStayValidUtf8) {
    ToolLane lane("none");
    lane.sim().model().setSoftwareVersion("\xB2\xE2\xCA\xD4-1.0");  // GBK for 测试
    // FF and FE occur nowhere in valid UTF-8. The same bytes are used in the configuration and on
    // the command line, so the port is found by a plain match.
    const std::string port = "COM\xFF\xFE";
    lane.writeFile("tolvcomm.ini",
                   "[COMMS]\n" + port + "=" + lane.sim().deviceName() + ":115200\n");
    const ProgramRun run = lane.tool("m1", {"--json", "--port", port, "info"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(validUtf8(run.out)) << run.out;
    const JsonValue j = parseJson(run.out);
    // The four GBK bytes must arrive as the six bytes of the same two characters in UTF-8, so
    // replacing them with placeholders would not pass.
    EXPECT_NE(j["reader"].string.find("\xE6\xB5\x8B\xE8\xAF\x95"), std::string::npos)
        << j["reader"].string;  // 测试, as UTF-8
    EXPECT_NE(run.out.find("\"port\":\"COM\\u00ff\\u00fe\""), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tollrdr::tooltest

namespace tollrdr::tooltest {
namespace {

// ---- a killed tool leaves nothing behind ----

// The private trace directory of the tool process `pid`, or "".
std::string privateDirOf(pid_t pid) {
    // With an error code passed, a /tmp that cannot be opened gives an empty listing instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
        const std::string name = e.path().filename().string();
        // Only names of tr plus six more characters are looked into.
        if (name.rfind("tr", 0) != 0 || name.size() != 8) continue;
        std::ifstream in(e.path() / "pid");
        long n = 0;
        // A missing or unreadable pid file makes the extraction fail, and the search goes on. The
        // number must match, as other tools may have directories here at the same time.
        if (in >> n && n == pid) return e.path().string();
    }
    return "";
}

TEST(ToolKilled, TheNextToolRemovesThePrivateTraceDirectoryOfAKilledOne) {
    ToolLane lane("none");
    // start returns while the tool is still running. The field is empty and the limit is a minute,
    // so the tool is still waiting when it is killed.
    auto waiting = lane.start("m1", {"wait-card", "--timeout", "60000"});
    // The reader is open: the private directory exists.
    ASSERT_TRUE(lane.sim().waitForRecords(1, std::chrono::seconds(20)));
    const std::string dir = privateDirOf(waiting->pid());
    ASSERT_FALSE(dir.empty());
    // SIGKILL cannot be caught, so the tool has no chance to clean up after itself.
    waiting->signal(SIGKILL);
    // The process must be gone before the next run, because until then it still holds the port.
    waiting->wait(std::chrono::seconds(10));
    // Shows that the directory outlived its owner, so that its absence at the end can be credited
    // to the next tool.
    EXPECT_TRUE(std::filesystem::exists(dir)) << "SIGKILL leaves it";
    const ProgramRun next = lane.tool("m1", {"info"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace tollrdr::tooltest

namespace tollrdr::tooltest {
namespace {

// ---- --help: one line of purpose per command, help COMMAND ----

TEST(ToolHelp, EveryCommandHasOneLineOfPurposeAndHelpIsOne) {
    const ProgramRun run = runProgram(TOLLRDR_TOOL_PROGRAM, {"--help"});
    ASSERT_EQ(run.status, 0) << run.err;
    bool inCommands = false;
    std::vector<std::string> names;
    for (const std::string& l : lines(run.out)) {
        if (l == "Commands:") {
            inCommands = true;
            continue;
        }
        if (!inCommands) continue;
        // The first empty line ends the command list, and what follows it in the help is not
        // checked.
        if (l.empty()) break;
        // Starts at 2 to skip the indent. In a line such as "  led   text" the gap is found at 5,
        // the purpose starts at 8, and the name is the 3 characters from 2.
        const size_t gap = l.find("  ", 2);
        ASSERT_NE(gap, std::string::npos) << "no purpose: " << l;
        EXPECT_GT(l.find_first_not_of(' ', gap), gap) << l;
        names.push_back(l.substr(2, l.find(' ', 2) - 2));
    }
    // A lower bound, so that adding a command does not break the test, while a list that was not
    // recognised does.
    EXPECT_GE(names.size(), 20u);
    EXPECT_EQ(names.back(), "help");
    const ProgramRun help = runProgram(TOLLRDR_TOOL_PROGRAM, {"help", "m1-write"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: tollrdr [options] m1-write", 0), 0u) << help.out;
    EXPECT_EQ(runProgram(TOLLRDR_TOOL_PROGRAM, {"help", "--help"}).status, 0);
}

}  // namespace
}  // namespace tollrdr::tooltest

// PSAM start-up and the pass card's external authentication, through the
// PSAM and in software: the commands sent, passing and failing on cards of
// the right and of another key, the PSAM socket, and the key file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "cpc_lane.h"
#include "private_dir.h"

namespace tollrdr::itest {
namespace {

// Selects a file on the PSAM. Dropping the first two bytes of the card's select request leaves the
// bare APDU, which samRequest() then wraps for the given slot; the expected records below rely on
// it for directory 0xDF01.
Bytes psamSelect(uint8_t slot, uint16_t fileId) {
    Bytes select = selectRequest(fileId);
    return samRequest(slot, Bytes(select.begin() + 2, select.end()));
}

// Base fixture for the authentication tests; the parameterised fixtures below derive from it to
// share its two helpers. Tests pair each call with callRecords(), which must give only what was
// sent since it was last asked.
class CpcAuthTest : public CpcLaneTest {
protected:
    // read_cpc_mf and psamStartUp, as a lane runs them before authenticating.
    void prepare() {
        // The card is read first because authentication derives the card's key from the identity
        // read here. psamStartUp() comes next, as the PSAM answers the derivation with 0x6982
        // until it has been started up.
        ASSERT_EQ(readMf(), 0);
        ASSERT_EQ(lane()->psamStartUp(handle()), 0);
        // Drops the set-up traffic, so record counts and indexes in the tests start at the call
        // under test.
        lane().clearRecords();
    }
    // The 16 data bytes of the PSAM's 80 FA command: the eight-byte challenge the card gave last,
    // then eight zeros. That total is the 10 (hex) length byte at the end of the command's header.
    Bytes challengeBlock() {
        const auto challenge = card().lastChallenge();
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        // With no challenge the result is the eight zeros alone.
        EXPECT_TRUE(challenge.has_value());
        Bytes out;
        if (challenge) out.assign(challenge->begin(), challenge->end());
        return concat(out, Bytes(8, 0));
    }
};

// The whole start-up in order: select 3F00, get an eight-byte challenge, answer it with an
// external authenticate, select DF01. The second byte of each record is the slot counted from 0,
// so 01 is socket 2, the default.
TEST_F(CpcAuthTest, PsamStartUpAuthenticatesAndSelectsTheDirectory) {
    startLane();
    EXPECT_EQ(lane()->psamStartUp(handle()), 0);
    const auto records = callRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], bytes("A6 01 00 07 00 A4 00 00 02 3F 00"));
    EXPECT_EQ(records[1], bytes("A6 01 00 05 00 84 00 00 08"));
    // Only the header is fixed. The eight bytes after it are the answer to the PSAM's challenge,
    // so they are checked by length alone.
    EXPECT_EQ(Bytes(records[2].begin(), records[2].begin() + 9),
              bytes("A6 01 00 0D 00 82 00 41 08"));
    // 4 bytes of record header, 5 of APDU header and 8 of answer make 17; the length field 00 0D
    // counts the last 13.
    EXPECT_EQ(records[2].size(), 17u);
    EXPECT_EQ(records[3], bytes("A6 01 00 07 00 A4 00 00 02 DF 01"));
    EXPECT_TRUE(psam().startedUp());
    EXPECT_EQ(psam().currentDirectory(), 0xDF01);
    EXPECT_EQ(lane().handleMessages().back(), "Handle 1 : psamStartUp");
}

TEST_F(CpcAuthTest, PsamRefusingTheStartUpKeyEndsIt) {
    startLane();
    // Replaces the key file after the library has loaded. This works because the file is read at
    // every call, so the next psamStartUp() answers the PSAM's challenge with the wrong key.
    writeKeyFile(kOtherKey, kRootKey);
    // The PSAM's own status word for the refused external authenticate comes back unchanged as the
    // result.
    EXPECT_EQ(lane()->psamStartUp(handle()), 0x6300);
    EXPECT_EQ(callRecords().size(), 3u) << "no directory selection after the refusal";
    EXPECT_FALSE(psam().startedUp());
}

// The PSAM's answers go through the command rule: its status word is the
// result, 0000 gives -1, and a reply claiming more data than arrived fails
// with 252; nothing after the failing command is sent.
TEST_F(CpcAuthTest, PsamAnswersToGetChallengeEndTheStartUp) {
    startLane();
    // Each row spoils the answer to get challenge in one of two ways: through the PSAM's status
    // word, or by replacing the whole record when reply is set; sw is then not used.
    struct Row {
        const char* name;
        std::optional<Bytes> reply;  // the whole response record, else the PSAM's status
        uint16_t sw;
        int result;
    };
    // A status of 0000 cannot be passed on as it is, since a result of 0 means success. The last
    // row's record gives its data length as 00 20, which is 32 bytes, but only 8 follow, so it
    // fails although it carries 90 00.
    const Row rows[] = {
        {"status_word", std::nullopt, 0x6D00, 0x6D00},
        {"status_zero", std::nullopt, 0x0000, -1},
        {"claims_more_than_arrived", bytes("A6 00 90 00 00 20 01 02 03 04 05 06 07 08"), 0, 252},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Answers get challenge only. For any other APDU, nullopt leaves the reply to the PSAM
        // itself, so the select before it still succeeds. The row is copied because the handler
        // stays installed after this pass of the loop.
        psam().setApduHandler([row](const Bytes& apdu) -> std::optional<ApduResponse> {
            if (!row.reply && apdu.size() >= 2 && apdu[0] == 0x00 && apdu[1] == 0x84) {
                return ApduResponse::status(row.sw);
            }
            return std::nullopt;
        });
        // Works on whole request records, one level below the APDU handler. The APDU starts at
        // offset 4, after A6, the slot and the two length bytes, hence the test of bytes 4 and 5
        // for 00 84.
        lane().sim().setHandler([row](const Bytes& request) -> std::optional<Bytes> {
            if (row.reply && request.size() >= 6 && request[0] == 0xA6 && request[4] == 0x00 &&
                request[5] == 0x84) {
                return row.reply;
            }
            return std::nullopt;
        });
        EXPECT_EQ(lane()->psamStartUp(handle()), row.result);
        const auto records = callRecords();
        // The select and get challenge only: a third record would mean that the external
        // authenticate went out without a valid challenge.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1], bytes("A6 01 00 05 00 84 00 00 08"));
        EXPECT_FALSE(psam().startedUp());
    }
}

// The PSAM does the cryptography and the library carries data between the two chips: select DF01
// on the PSAM, get a challenge from the card, have the PSAM derive the card's key, have it process
// the challenge, and send the card the answer. Records starting with A6 go to the PSAM, those with
// A5 to the card.
TEST_F(CpcAuthTest, CardExtendAuthThroughThePsam) {
    startLane();
    prepare();
    EXPECT_EQ(lane()->card_extend_auth(handle()), 0);
    const auto records = callRecords();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0], psamSelect(kPsamSlot, 0xDF01));
    EXPECT_EQ(records[1], bytes("A5 00 00 05 00 84 00 00 08"));
    // The length 00 15 is 21 bytes: 5 of APDU header and 16 of derivation data, made of eight
    // bytes and then a four-byte group sent twice.
    EXPECT_EQ(records[2],
              bytes("A6 01 00 15 80 1A 48 44 10 08 09 0A 0B 0C 0D 0E 0F 00 01 02 03 00 01 02 03"));
    // Built from the challenge the card really gave, so this also shows that the library handed it
    // to the PSAM unaltered.
    EXPECT_EQ(records[3], samRequest(kPsamSlot, concat(bytes("80 FA 00 00 10"), challengeBlock())));
    EXPECT_EQ(Bytes(records[4].begin(), records[4].begin() + 9),
              bytes("A5 00 00 0D 00 82 00 01 08"));
    EXPECT_EQ(records[4].size(), 17u);
    EXPECT_TRUE(card().authenticated());
    EXPECT_EQ(lane().handleMessages().back(), "Handle 1 : card_extend_auth");
}

// The library computes the answer itself with ROOTKEY from the key file, so psamStartUp() is not
// needed and both records go to the card. The identity must still have been read, hence readMf().
TEST_F(CpcAuthTest, CardExtendAuth2InSoftware) {
    startLane();
    ASSERT_EQ(readMf(), 0);
    lane().clearRecords();
    EXPECT_EQ(lane()->card_extend_auth2(handle()), 0);
    const auto records = callRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], bytes("A5 00 00 05 00 84 00 00 08"));
    EXPECT_EQ(Bytes(records[1].begin(), records[1].begin() + 9),
              bytes("A5 00 00 0D 00 82 00 01 08"));
    EXPECT_EQ(records[1].size(), 17u);
    EXPECT_TRUE(card().authenticated());
    EXPECT_EQ(lane().handleMessages().back(), "Handle 1 : card_extend_auth2");
}

// Both ways send the card the same answer for the same challenge.
TEST_F(CpcAuthTest, BothWaysGiveTheSameAnswer) {
    startLane();
    prepare();
    // A fixed challenge makes the two answers comparable. It is set again before the second call,
    // because each call asks the card for a challenge of its own.
    const std::array<uint8_t, 8> challenge = {9, 8, 7, 6, 5, 4, 3, 2};
    card().setNextChallenge(challenge);
    ASSERT_EQ(lane()->card_extend_auth(handle()), 0);
    // The last record of either call is the external authenticate; comparing it whole covers the
    // eight answer bytes that the tests above check only by length.
    const Bytes viaPsam = callRecords().back();
    card().setNextChallenge(challenge);
    ASSERT_EQ(lane()->card_extend_auth2(handle()), 0);
    EXPECT_EQ(callRecords().back(), viaPsam);
}

// Chooses which of the two authentication calls a run makes.
struct KeyRow {
    const char* name;
    bool viaPsam;
};

void PrintTo(const KeyRow& row, std::ostream* os) { *os << row.name; }

// CpcAuthTest is already a test fixture, so the parameter is added with WithParamInterface;
// TestWithParam would bring in the ::testing::Test base a second time.
class CpcWrongCardKeyTest : public CpcAuthTest, public ::testing::WithParamInterface<KeyRow> {};

// A card personalised with another root key refuses either answer.
TEST_P(CpcWrongCardKeyTest, CardOfAnotherKeyRefuses) {
    // Only the card gets the other root key. The start-up in prepare() therefore still succeeds,
    // and the refusal comes from the card at the external authenticate.
    Options options;
    options.cardRoot = kOtherKey;
    startLane(options);
    prepare();
    const int rc = GetParam().viaPsam ? lane()->card_extend_auth(handle())
                                      : lane()->card_extend_auth2(handle());
    EXPECT_EQ(rc, 0x6300);
    EXPECT_FALSE(card().authenticated());
}

INSTANTIATE_TEST_SUITE_P(Ways, CpcWrongCardKeyTest,
                         ::testing::Values(KeyRow{"psam", true}, KeyRow{"software", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The identity is read from another card than the one authenticated: the
// derived key does not fit.
TEST_F(CpcAuthTest, IdentityOfAnotherCardFails) {
    startLane();
    prepare();
    // The order matters: prepare() has already read the first identity, and only then does the
    // card's file change. The library derives from the old identity while the card goes by the new
    // one, so the answers differ.
    card().setFile(CpcCard::kIdentityFile, counting(30, 0x40));
    EXPECT_EQ(lane()->card_extend_auth2(handle()), 0x6300);
}

// The PSAM select is the first step of card_extend_auth(), so when it fails the card is not even
// asked for a challenge. The single expected record is that select.
TEST_F(CpcAuthTest, FailingPsamSelectSendsNothingToTheCard) {
    Options options;
    options.psamSlot = -1;  // empty socket
    startLane(options);
    EXPECT_EQ(lane()->card_extend_auth(handle()), 0xC0);
    EXPECT_EQ(callRecords(), std::vector<Bytes>{psamSelect(kPsamSlot, 0xDF01)});
}

// A PSAM select counts 0000 as success, and any other status word is the
// result.
TEST_F(CpcAuthTest, PsamSelectStatusWords) {
    // Here 0000 lets the start-up go on, unlike the same status on get challenge above, which ends
    // it with -1.
    startLane();
    const Bytes selectMf = bytes("00 A4 00 00 02 3F 00");
    const Bytes selectDf = bytes("00 A4 00 00 02 DF 01");
    psam().setApduHandler([&](const Bytes& apdu) -> std::optional<ApduResponse> {
        if (apdu == selectMf) return ApduResponse::status(0x0000);
        // The start-up's own DF01 select comes after the external authenticate, so the PSAM
        // already counts as started up and this refusal hits the fourth and last command.
        if (apdu == selectDf && psam().startedUp()) return ApduResponse::status(0x6A82);
        return std::nullopt;
    });
    // 27266 is 0x6A82 in decimal: the status word of the last select becomes the result of the
    // call.
    EXPECT_EQ(lane()->psamStartUp(handle()), 27266);
    EXPECT_EQ(callRecords().size(), 4u) << "the 0000 select went on to the start-up";
    // The PSAM remains started up although psamStartUp() reported an error, as only the directory
    // selection after it was refused.
    EXPECT_TRUE(psam().startedUp());
    EXPECT_EQ(lane()->card_extend_auth(handle()), 27266);
    EXPECT_EQ(callRecords(), std::vector<Bytes>{psamSelect(kPsamSlot, 0xDF01)});
}

// Without psamStartUp() the directory select and the card's challenge still work. The derivation
// is the first command refused, so it is the third and last record and the card gets no answer.
TEST_F(CpcAuthTest, PsamRefusesDerivationBeforeStartUp) {
    startLane();
    ASSERT_EQ(readMf(), 0);
    lane().clearRecords();
    EXPECT_EQ(lane()->card_extend_auth(handle()), 0x6982);
    const auto records = callRecords();
    ASSERT_EQ(records.size(), 3u);
    // Offset 4 is the first APDU byte; 80 marks the derivation command, as the select and get
    // challenge start with 00.
    EXPECT_EQ(records[2][4], 0x80);
}

// The ini text that chooses the PSAM's socket, and the slot byte expected on the wire, which is
// the socket number less one.
struct SocketRow {
    const char* name;
    const char* extraIni;
    int wireSlot;
};

void PrintTo(const SocketRow& row, std::ostream* os) { *os << row.name; }

class CpcPsamSocketTest : public CpcAuthTest, public ::testing::WithParamInterface<SocketRow> {};

TEST_P(CpcPsamSocketTest, PsamCommandsGoToTheConfiguredSocket) {
    Options options;
    options.extraIni = GetParam().extraIni;
    // The PSAM sits only in the expected slot, so a command sent to another socket would also fail
    // the calls below.
    options.psamSlot = GetParam().wireSlot;
    startLane(options);
    ASSERT_EQ(readMf(), 0);
    EXPECT_EQ(lane()->psamStartUp(handle()), 0);
    EXPECT_EQ(lane()->card_extend_auth(handle()), 0);
    // Covers both calls. Card records are skipped, since only those starting with A6 carry a PSAM
    // slot in their second byte.
    for (const Bytes& r : lane().records()) {
        if (r[0] == 0xA6) {
            EXPECT_EQ(r[1], GetParam().wireSlot) << hex(r);
        }
    }
}

// SAM_MAPPING is applied to the socket that CPCSAM or the default chose. In the last row CPCSAM=1
// picks socket 1, 1=3 turns it into socket 3, and the wire shows 2.
INSTANTIATE_TEST_SUITE_P(Sockets, CpcPsamSocketTest,
                         ::testing::Values(SocketRow{"default_socket_2", "", 1},
                                           SocketRow{"cpcsam_1", "[ADDVALUES]\nCPCSAM=1\n", 0},
                                           SocketRow{"cpcsam_3", "[ADDVALUES]\nCPCSAM=3\n", 2},
                                           SocketRow{"mapped_2_to_4", "[SAM_MAPPING]\n2=4\n", 3},
                                           SocketRow{"cpcsam_1_mapped_to_3",
                                                     "[ADDVALUES]\nCPCSAM=1\n[SAM_MAPPING]\n1=3\n",
                                                     2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpcAuthTest, HandleNotOpen) {
    startLane();
    EXPECT_EQ(lane()->psamStartUp(handle() + 1), -1000);
    EXPECT_EQ(lane()->card_extend_auth(handle() + 1), -1000);
    EXPECT_EQ(lane()->card_extend_auth2(handle() + 1), -1000);
    EXPECT_TRUE(lane().records().empty());
}

// The handle is looked up before any key is read: a closed handle answers
// -1000 as every card function does, whatever the key file.
TEST_F(CpcAuthTest, ClosedHandleIsReportedBeforeTheKeyFile) {
    Options options;
    options.writeKeys = false;
    startLane(options);
    // Kept in a variable so that the calls below use the number that was open until now.
    const int h = handle();
    ASSERT_EQ(lane()->JT_CloseReader(h), 0);
    lane().clearRecords();
    // Tried with no key file and then with one refused for its mode. Either would give -1 if the
    // key were read before the handle was looked up.
    for (const char* keys : {"none", "refused"}) {
        SCOPED_TRACE(keys);
        if (std::string(keys) == "refused") writeKeyFile(kStartUpKey, kRootKey, 0644);
        EXPECT_EQ(lane()->psamStartUp(h), -1000);
        EXPECT_EQ(lane()->card_extend_auth2(h), -1000);
    }
    EXPECT_TRUE(lane().records().empty());
}

// ---- The key file ----

TEST_F(CpcAuthTest, MissingKeyFileSendsNothing) {
    // The machine's /etc/tolv/ (a key file there would be found) is hidden.
    const std::string hidden = tollrdr::testsupport::hideDirectory("/etc/tolv");
    // hideDirectory() returns an empty string on success and otherwise the reason. Without the
    // hiding, a key file on the machine could change the result, so the test is skipped.
    if (!hidden.empty()) GTEST_SKIP() << "/etc/tolv exists and cannot be hidden: " << hidden;
    Options options;
    options.writeKeys = false;
    startLane(options);
    EXPECT_EQ(lane()->psamStartUp(handle()), -1);
    EXPECT_EQ(lane()->card_extend_auth2(handle()), -1);
    EXPECT_TRUE(lane().records().empty());
    const auto messages = lane().handleMessages();
    ASSERT_GE(messages.size(), 4u);
    // lane().dir() ends in a slash, so the file name follows directly. The text stops before the
    // key's name, which differs between the two calls.
    const std::string notFound = "Handle 1 : key file cpckeys.ini not found (looked for " +
                                 lane().dir() + "cpckeys.ini, /etc/tolv/cpckeys.ini): no ";
    // Each call leaves two lines, its name and then the reason, so the last four lines cover both
    // calls in order.
    EXPECT_EQ(std::vector<std::string>(messages.end() - 4, messages.end()),
              (std::vector<std::string>{"Handle 1 : psamStartUp", notFound + "STARTUPKEY",
                                        "Handle 1 : card_extend_auth2", notFound + "ROOTKEY"}));
}

TEST_F(CpcAuthTest, KeyAbsentFromTheFileSendsNothing) {
    startLane();
    // The file itself is acceptable and has STARTUPKEY; only the key that card_extend_auth2() asks
    // for is absent, so the refusal names ROOTKEY.
    writeKeyFileText("[KEYS]\nSTARTUPKEY=" + keyText(kStartUpKey) + "\n");
    EXPECT_EQ(lane()->card_extend_auth2(handle()), -1);
    EXPECT_TRUE(lane().records().empty());
    EXPECT_EQ(lane().handleMessages().back(),
              "Handle 1 : key file ./cpckeys.ini refused: no ROOTKEY in section KEYS");
}

// A key file others may read is refused with one line; once its mode is
// corrected the next call uses it, without reloading the library.
TEST_F(CpcAuthTest, KeyFileOthersMayReadIsRefused) {
    startLane();
    writeKeyFile(kStartUpKey, kRootKey, 0644);
    EXPECT_EQ(lane()->psamStartUp(handle()), -1);
    EXPECT_TRUE(lane().records().empty());
    const auto messages = lane().handleMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Handle 1 : psamStartUp");
    EXPECT_EQ(messages.back(),
              "Handle 1 : key file ./cpckeys.ini refused: group or others may read or write it "
              "(permissions must be 0600 or stricter)");

    // Only the mode changes and the contents stay the same, so the success that follows shows that
    // the mode was the sole cause.
    ASSERT_EQ(::chmod((lane().dir() + "cpckeys.ini").c_str(), 0600), 0);
    EXPECT_EQ(lane()->psamStartUp(handle()), 0);
}

// What a key file must be: a regular file, owned by the user the library
// runs as (or root), that nobody else may read or write, named itself. A
// file of another kind can neither block the call nor lead it elsewhere:
// each is refused at once with one trace line naming the file and the
// reason, and nothing is sent.
struct KeyFileKindRow {
    const char* name;
    // Puts "cpckeys.ini" into the lane's directory; a skip message when the
    // row cannot be shown here.
    std::function<std::string(const std::string& dir)> make;
    // The exact text after "refused: " in the trace line, compared in full.
    const char* reason;
};
void PrintTo(const KeyFileKindRow& row, std::ostream* os) { *os << row.name; }

const std::string kKeyFileText =
    "[KEYS]\nSTARTUPKEY=" + keyText(kStartUpKey) + "\nROOTKEY=" + keyText(kRootKey) + "\n";

// The keys in a file of that mode; a skip message when it cannot be made.
std::string writeKeys(const std::string& path, mode_t mode = 0600) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its mode is set. chmod gives the exact mode whatever the umask.
    std::ofstream(path, std::ios::binary) << kKeyFileText;
    return ::chmod(path.c_str(), mode) == 0 ? "" : "chmod failed";
}

class CpcKeyFileKindTest : public CpcAuthTest,
                           public ::testing::WithParamInterface<KeyFileKindRow> {};

TEST_P(CpcKeyFileKindTest, IsRefusedAtOnceWithItsReason) {
    Options options;
    // The name cpckeys.ini must still be free, because mkfifo, symlink, mknod and mkdir fail on a
    // path that exists.
    options.writeKeys = false;
    startLane(options);
    const std::string skip = GetParam().make(lane().dir());
    if (!skip.empty()) GTEST_SKIP() << skip;
    lane().clearRecords();
    for (const char* call : {"psamStartUp", "card_extend_auth2"}) {
        SCOPED_TRACE(call);
        // A call that blocked on the file would never return: it runs on a
        // thread of its own, waited for with a deadline.
        std::promise<int> result;
        std::future<int> done = result.get_future();
        std::thread caller([&, call] {
            const std::string name = call;
            result.set_value(name == "psamStartUp" ? lane()->psamStartUp(handle())
                                                   : lane()->card_extend_auth2(handle()));
        });
        if (done.wait_for(5s) != std::future_status::ready) {
            // Release a call stuck in opening a FIFO, so the test can end.
            const int writer = ::open((lane().dir() + "cpckeys.ini").c_str(), O_WRONLY);
            // Joined before FAIL() leaves the function: the thread refers to locals of this frame,
            // and destroying a std::thread that is still joinable terminates the program.
            caller.join();
            if (writer >= 0) ::close(writer);
            FAIL() << call << " blocked on the key file";
        }
        caller.join();
        EXPECT_EQ(done.get(), -1);
        const auto messages = lane().handleMessages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[messages.size() - 2], std::string("Handle 1 : ") + call);
        EXPECT_EQ(messages.back(),
                  std::string("Handle 1 : key file ./cpckeys.ini refused: ") + GetParam().reason);
    }
    EXPECT_TRUE(lane().records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CpcKeyFileKindTest,
    ::testing::Values(
        KeyFileKindRow{"fifo",
                       [](const std::string& dir) -> std::string {
                           // Opening a FIFO for reading normally waits until a writer opens it,
                           // which is the blocking that the deadline above watches for.
                           return ::mkfifo((dir + "cpckeys.ini").c_str(), 0600) == 0
                                      ? ""
                                      : "mkfifo failed";
                       },
                       "not a regular file"},
        KeyFileKindRow{"symlink_to_private_keys",
                       [](const std::string& dir) -> std::string {
                           // The link leads to a valid key file with mode 0600, so the link itself
                           // is the only ground for refusal.
                           const std::string skip = writeKeys(dir + "elsewhere.ini");
                           if (!skip.empty()) return skip;
                           return ::symlink("elsewhere.ini", (dir + "cpckeys.ini").c_str()) == 0
                                      ? ""
                                      : "symlink failed";
                       },
                       "a symbolic link (the key file itself must be named)"},
        KeyFileKindRow{"symlink_to_a_device",
                       [](const std::string& dir) -> std::string {
                           // /dev/zero never reaches an end of file, so a reader that followed the
                           // link and read to the end would not return.
                           return ::symlink("/dev/zero", (dir + "cpckeys.ini").c_str()) == 0
                                      ? ""
                                      : "symlink failed";
                       },
                       "a symbolic link (the key file itself must be named)"},
        KeyFileKindRow{"device",
                       [](const std::string& dir) -> std::string {
                           // The null device's numbers, as a node of its own.
                           if (::mknod((dir + "cpckeys.ini").c_str(), S_IFCHR | 0600,
                                       makedev(1, 3)) != 0) {
                               return "cannot make a device node here (needs CAP_MKNOD)";
                           }
                           return "";
                       },
                       "not a regular file"},
        KeyFileKindRow{"directory",
                       [](const std::string& dir) -> std::string {
                           return ::mkdir((dir + "cpckeys.ini").c_str(), 0700) == 0
                                      ? ""
                                      : "mkdir failed";
                       },
                       "not a regular file"},
        KeyFileKindRow{"owned_by_another_user",
                       [](const std::string& dir) -> std::string {
                           if (::geteuid() != 0) {
                               return "only root can give a file to another user: run as root "
                                      "to see a key file of another owner refused";
                           }
                           const std::string path = dir + "cpckeys.ini";
                           // Contents and mode are made acceptable first, so that only the change
                           // of owner below can cause the refusal.
                           const std::string skip = writeKeys(path);
                           if (!skip.empty()) return skip;
                           return ::chown(path.c_str(), 65534, 65534) == 0 ? "" : "chown failed";
                       },
                       "owned by another user (uid 65534; the owner must be the user the "
                       "program runs as, or root)"},
        KeyFileKindRow{"group_readable",
                       [](const std::string& dir) -> std::string {
                           // One extra bit, read for the group, is enough to have an otherwise
                           // valid file refused.
                           return writeKeys(dir + "cpckeys.ini", 0640);
                       },
                       "group or others may read or write it (permissions must be 0600 or "
                       "stricter)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Even with every frame traced, no key, and no key derived from one, shows.
TEST_F(CpcAuthTest, NoKeyMaterialInTheTrace) {
    Options options;
    options.logLevel = 2;
    startLane(options);
    prepare();
    ASSERT_EQ(lane()->card_extend_auth(handle()), 0);
    ASSERT_EQ(lane()->card_extend_auth2(handle()), 0);
    // Adds a refused key file after the successful calls, so the trace searched below also holds
    // that message.
    writeKeyFile(kStartUpKey, kRootKey, 0640);
    ASSERT_EQ(lane()->psamStartUp(handle()), -1);
    ASSERT_TRUE(lane().waitForTrace("Handle 1 : psamStartUp"));
    std::string trace;
    for (const auto& line : lane().traceLines()) trace += line + "\n";
    // Without this check the searches below would pass on a trace that held no frames at all.
    ASSERT_NE(trace.find("Send("), std::string::npos) << "frames are traced";
    // The key derived for this card is searched for along with the two from the file.
    const Key cardKey = card().cardKey();
    for (const Key& key : {kStartUpKey, kRootKey, cardKey}) {
        const std::string compact = keyText(key);
        const std::string spaced = hex(Bytes(key.begin(), key.end()));
        EXPECT_EQ(trace.find(compact), std::string::npos) << compact;
        // Three characters a byte, so this looks for the first six bytes of the key in spaced hex;
        // a key cut short or wrapped after them is still found.
        EXPECT_EQ(trace.find(spaced.substr(0, 3 * 6)), std::string::npos) << spaced;
    }
}

}  // namespace
}  // namespace tollrdr::itest

// Opening and closing cards: the open-card answers of each variant, the
// typing of processor cards by file selection, the re-opening of a reader
// that forgot it was open, and the RF reset after a card close by policy.
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "hex_text.h"
#include "lane_harness.h"
#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/processor_card.h"

namespace tollrdr::itest {
namespace {

using sim::ProcessorCard;

Bytes Select(uint16_t file) { return testsupport::selectRequest(file); }

// The record of a reader open. A card open sends it by itself when the reader answers 255, so the
// re-opening tests look for it, or for its first byte 01, between two card-open requests.
const Bytes kOpenReader = bytes("01 00 00 00 00 00");

// Answers one request code with a fixed response record.
sim::Handler Answer(uint8_t code, Bytes response) {
    // Code and response are captured by value because the handler outlives this call. Returning
    // nullopt leaves the other requests to the simulator's model, which the re-opening tests need:
    // there only the card open is scripted and the reader open is still answered normally.
    return [code, response](const Bytes& request) -> std::optional<Bytes> {
        if (request.at(0) == code) return response;
        return std::nullopt;
    };
}

struct Opened {
    int type;
    int place;
    std::string number;
};

Opened OpenCard(Lane& lane, int h) {
    Opened out{0, 0, {}};
    // Eight dashes and the terminating NUL fill the nine bytes a card number needs. A failed open
    // leaves the buffer alone, so the tests recognise "no number written" by finding the dashes
    // again. The place starts at 0 for the same reason: a 1 afterwards must have come from the
    // call.
    char number[9] = "--------";
    out.type = lane->JT_OpenCard(h, &out.place, number);
    out.number = number;
    return out;
}

// ---- M1 variant ----

class M1Open : public LaneTest {
protected:
    Lane& startM1(LaneConfig config = {}) {
        config.variant = Variant::M1;
        return start(config);
    }
};

// The single record 90 shows two things: the requests of openReader() are not in the list, and
// type 1 is settled by the open answer alone, without a file selection.
TEST_F(M1Open, AnM1CardIsTypeOne) {
    Lane& lane = startM1();
    lane.model().insertCard(std::make_shared<sim::M1Card>());
    const int h = lane.openReader();
    const Opened got = OpenCard(lane, h);
    EXPECT_EQ(got.type, 1);
    EXPECT_EQ(got.number, "12345678");
    EXPECT_EQ(got.place, 1);
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("90")});
}

TEST_F(M1Open, Code199IsTypeSix) {
    Lane& lane = startM1();
    const int h = lane.openReader();
    // 0xC7 is the return code 199. Although it is not 0, the open counts as a success, and the
    // four bytes after it become the number in the order they arrive.
    lane.sim().setHandler(Answer(0x90, bytes("90 C7 AB CD EF 01")));
    const Opened got = OpenCard(lane, h);
    EXPECT_EQ(got.type, 6);
    EXPECT_EQ(got.number, "ABCDEF01");
}

// One processor card and the typing expected for it: `files` are the files the card has,
// `selected` the files the library must ask for, in that order. Files missing from the first list
// make their selection fail, which is what steers the typing.
struct TypingRow {
    const char* name;
    std::set<uint16_t> files;
    int type;
    std::vector<uint16_t> selected;
};

// Rows print as their names.
void PrintTo(const TypingRow& row, std::ostream* os) { *os << row.name; }

class M1Typing : public ::testing::TestWithParam<TypingRow> {};

TEST_P(M1Typing, SelectsTheseFiles) {
    const TypingRow& row = GetParam();
    Lane lane;
    lane.model().insertCard(
        std::make_shared<ProcessorCard>(std::array<uint8_t, 4>{1, 2, 3, 4}, row.files));
    const int h = lane.openReader();
    const Opened got = OpenCard(lane, h);
    EXPECT_EQ(got.type, row.type);
    EXPECT_EQ(got.number, "01020304");
    std::vector<Bytes> expected{bytes("90")};
    for (uint16_t file : row.selected) expected.push_back(Select(file));
    EXPECT_EQ(lane.records(), expected);
    // In both FirstKind rows a selection fails on the way to the type. That is part of the typing
    // and must not remain as the last error.
    EXPECT_EQ(lane->JT_GetLastError(h), 0);
}

// DF01 is asked for first. If it is there, EF06 decides between type 4 (found) and type 3
// (missing), and 3F00 is selected afterwards in both cases. If DF01 is missing, the type is 3 at
// once and nothing more is selected, not even 3F00.
INSTANTIATE_TEST_SUITE_P(
    Rows, M1Typing,
    ::testing::Values(
        TypingRow{"SecondKind", {0x3F00, 0xDF01, 0xEF06}, 4, {0xDF01, 0xEF06, 0x3F00}},
        TypingRow{"FirstKindWithDirectory", {0x3F00, 0xDF01}, 3, {0xDF01, 0xEF06, 0x3F00}},
        TypingRow{"FirstKindWithout", {0x3F00}, 3, {0xDF01}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- CPC variant ----

class CpcOpen : public LaneTest {
protected:
    Lane& startCpc(LaneConfig config = {}) {
        config.variant = Variant::Cpc;
        return start(config);
    }
};

TEST_F(CpcOpen, PlainOpenIsAPassCard) {
    Lane& lane = startCpc();
    // Must come before openReader(): the reader open finds out whether the reader takes the card
    // mode (request 2A 01 01), and that settles whether later card opens send 28 or 11. Changing
    // the model afterwards has no effect until the reader is opened again.
    lane.model().setAcceptCardMode(false);
    const int h = lane.openReader();
    lane.sim().setHandler(Answer(0x11, bytes("11 00 12 34 56 78")));
    const Opened got = OpenCard(lane, h);
    EXPECT_EQ(got.type, 2);
    EXPECT_EQ(got.number, "12345678");
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("11")});
}

TEST_F(CpcOpen, ExtendedOpenShowsTheSerialLowByteFirst) {
    Lane& lane = startCpc();
    const int h = lane.openReader();
    // The number is taken from the last four bytes, 12 34 56 78, and turned round to 78563412. The
    // plain request 11 shows the same bytes in their order of arrival.
    lane.sim().setHandler(Answer(0x28, bytes("28 00 00 01 12 34 56 78")));
    const Opened got = OpenCard(lane, h);
    EXPECT_EQ(got.type, 2);
    EXPECT_EQ(got.number, "78563412");
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("28")});
}

TEST_F(CpcOpen, ExtendedOpenRefusedIsMinus25) {
    Lane& lane = startCpc();
    const int h = lane.openReader();
    lane.sim().overrideReturnCode(0x28, 25, 1);
    const Opened got = OpenCard(lane, h);
    EXPECT_EQ(got.type, -2000);
    EXPECT_EQ(got.number, "--------");
    // Only the extended request has its code 25 negated in the last error; the next test holds the
    // plain request to a positive 25. The call itself returns -2000 for both.
    EXPECT_EQ(lane->JT_GetLastError(h), -25);
}

TEST_F(CpcOpen, PlainOpenCode25IsKeptAsItIs) {
    Lane& lane = startCpc();
    lane.model().setAcceptCardMode(false);
    const int h = lane.openReader();
    lane.sim().overrideReturnCode(0x11, 25, 1);
    EXPECT_EQ(OpenCard(lane, h).type, -2000);
    EXPECT_EQ(lane->JT_GetLastError(h), 25);
}

// The flag chooses the open request, true for 28 and false for 11. The typing must be the same
// after either.
class CpcTyping : public ::testing::TestWithParam<std::tuple<bool, TypingRow>> {};

TEST_P(CpcTyping, SelectsTheseFiles) {
    const auto& [extended, row] = GetParam();
    LaneConfig config;
    config.variant = Variant::Cpc;
    Lane lane(config);
    lane.model().setAcceptCardMode(extended);
    lane.model().insertCard(
        std::make_shared<ProcessorCard>(std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}, row.files));
    const int h = lane.openReader();
    const Opened got = OpenCard(lane, h);
    EXPECT_EQ(got.type, row.type);
    // The card number is written for every processor card, typed or not.
    EXPECT_EQ(got.number, extended ? "D4C3B2A1" : "A1B2C3D4");
    std::vector<Bytes> expected{bytes(extended ? "28" : "11")};
    for (uint16_t file : row.selected) expected.push_back(Select(file));
    EXPECT_EQ(lane.records(), expected);
}

// Combine runs each row with both open requests, six cases in all. 1001 is tried first and gives
// type 3 even when the card also has DF01, which is then not asked for. Without 1001, DF01 gives
// type 4. With neither the type is 0. 3F00 is selected at the end only if one of the two was
// found.
INSTANTIATE_TEST_SUITE_P(
    Rows, CpcTyping,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(TypingRow{"FirstKind", {0x3F00, 0x1001, 0xDF01}, 3, {0x1001, 0x3F00}},
                          TypingRow{"SecondKind", {0x3F00, 0xDF01}, 4, {0x1001, 0xDF01, 0x3F00}},
                          TypingRow{"Neither", {0x3F00}, 0, {0x1001, 0xDF01}})),
    [](const auto& info) {
        // Test names must be unique within the suite, and each row occurs once per open request,
        // so the request becomes a prefix, as in "Extended_Neither".
        return std::string(std::get<0>(info.param) ? "Extended_" : "Plain_") +
               std::get<1>(info.param).name;
    });

// ---- Both variants ----

class CardCalls : public VariantLaneTest {
protected:
    // 0x28 holds for the CPC variant only while the model accepts the card mode, which it does
    // unless a test turns it off.
    static uint8_t openCode(bool cpc) { return cpc ? 0x28 : 0x90; }
};

TEST_P(CardCalls, NoCardIsMinusOne) {
    Lane& lane = start();
    const int h = lane.openReader();
    const Opened got = OpenCard(lane, h);
    EXPECT_EQ(got.type, -1);
    EXPECT_EQ(got.number, "--------");
    // The place is written although there is no card, while the number is left as it was.
    EXPECT_EQ(got.place, 1);
    EXPECT_EQ(lane->JT_GetLastError(h), 3);
}

TEST_P(CardCalls, OtherFailuresAreMinus2000) {
    Lane& lane = start();
    const int h = lane.openReader();
    lane.sim().overrideReturnCode(openCode(isCpc()), 0x30, 1);
    EXPECT_EQ(OpenCard(lane, h).type, -2000);
    EXPECT_EQ(lane->JT_GetLastError(h), 0x30);
}

TEST_P(CardCalls, UnknownHandleIsMinus2000) {
    Lane& lane = start();
    const int h = lane.openReader();
    EXPECT_EQ(OpenCard(lane, h + 1).type, -2000);
    EXPECT_TRUE(lane.records().empty());
    // The one message is that of openReader(). A call with an unknown handle adds none and sends
    // nothing.
    EXPECT_EQ(lane.handleMessages().size(), 1u);
}

TEST_P(CardCalls, AShortAnswerIsAFailedExchange) {
    Lane& lane = start();
    const int h = lane.openReader();
    const uint8_t code = openCode(isCpc());
    // The return code is 0, but only two of the four number bytes follow. The length has to be
    // checked before anything is copied, so the number buffer must still hold its dashes.
    lane.sim().setHandler(Answer(code, Bytes{code, 0x00, 0x12, 0x34}));
    const Opened got = OpenCard(lane, h);
    EXPECT_EQ(got.type, -2000);
    EXPECT_EQ(got.number, "--------");
    EXPECT_EQ(lane->JT_GetLastError(h), 252);
    // The same 252 as no answer at all; the trace tells the two apart.
    const std::vector<std::string> messages = lane.handleMessages();
    // Stops the test here if there are no messages, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.back().find("answer of 4 bytes"), std::string::npos) << messages.back();
    EXPECT_NE(messages.back().find("needed (incomplete)"), std::string::npos) << messages.back();
}

TEST_P(CardCalls, ASelectionAnsweredWithStatus0000Succeeds) {
    Lane& lane = start();
    auto card = std::make_shared<ProcessorCard>(std::array<uint8_t, 4>{1, 2, 3, 4},
                                                std::set<uint16_t>{0x3F00});
    // 0xDF01 answers 00 00, which counts as success; 0xEF06 and 0x1001 are absent.
    card->setResponse(bytes("00 A4 00 00 02 DF 01"), sim::ApduResponse::status(0x0000));
    lane.model().insertCard(card);
    const int h = lane.openReader();
    // In the CPC variant 1001 fails and DF01 then gives type 4; if status 0000 counted as a
    // failure, the result would be 0. In the M1 variant DF01 is followed by the missing EF06,
    // hence type 3.
    EXPECT_EQ(OpenCard(lane, h).type, isCpc() ? 4 : 3);
}

TEST_P(CardCalls, AReaderThatForgotItWasOpenIsOpenedAgain) {
    LaneConfig config;
    config.extraIni = "[RWUnit]\nSCAN=2\n";
    Lane& lane = start(config);
    auto card = std::make_shared<ProcessorCard>();
    // A fixed open answer that gives type 1 or 2 directly, so that no file selections mix with the
    // re-opening requests checked below.
    card->setOpenAnswer(openCode(isCpc()), sim::OpenAnswer{0, {1, 2, 3, 4}, 1});
    lane.model().insertCard(card);
    const int h = lane.openReader();
    // Done after openReader(), so the library's handle stays open while the reader answers the
    // next card open with 255.
    lane.model().setOpen(false);
    const Opened got = OpenCard(lane, h);
    EXPECT_EQ(got.type, isCpc() ? 2 : 1);
    const Bytes open = Bytes{openCode(isCpc())};
    // The order matters: the refused open, the reader open, the card-mode request (CPC only), the
    // scan mask, the unit, then the open once more. SCAN=2 sets the bit of unit 2, giving mask 02,
    // and unit 0 is selected after it. A re-opened reader thus gets its configured settings back
    // before the card is tried again.
    std::vector<Bytes> expected{open, kOpenReader};
    if (isCpc()) expected.push_back(bytes("2A 01 01"));
    expected.push_back(bytes("63 02"));
    expected.push_back(bytes("62 00"));
    expected.push_back(open);
    EXPECT_EQ(lane.records(), expected);
}

TEST_P(CardCalls, ReopeningIsBoundedToThreePasses) {
    Lane& lane = start();
    const int h = lane.openReader();
    const uint8_t code = openCode(isCpc());
    lane.sim().setHandler(Answer(code, Bytes{code, 0xFF}));
    EXPECT_EQ(OpenCard(lane, h).type, -2000);
    EXPECT_EQ(lane->JT_GetLastError(h), 255);
    int opens = 0, reopens = 0;
    for (const Bytes& record : lane.records()) {
        if (record.at(0) == code) ++opens;
        if (record.at(0) == 0x01) ++reopens;
    }
    // The first attempt plus one after each of the three re-openings. The fourth 255 is reported
    // instead of starting another pass.
    EXPECT_EQ(opens, 4);
    EXPECT_EQ(reopens, 3);
}

TEST_P(CardCalls, AFailedReopeningEndsWith255) {
    Lane& lane = start();
    const int h = lane.openReader();
    lane.model().setOpen(false);
    lane.sim().overrideReturnCode(0x01, 0x09, 1);
    EXPECT_EQ(OpenCard(lane, h).type, -2000);
    // The last error stays the 255 of the card open; the 9 from the failed re-opening does not
    // replace it. No second card open follows.
    EXPECT_EQ(lane->JT_GetLastError(h), 255);
    EXPECT_EQ(lane.records(), (std::vector<Bytes>{Bytes{openCode(isCpc())}, kOpenReader}));
}

TEST_F(CpcOpen, TheReopeningDecidesTheOpenRequestAfresh) {
    Lane& lane = startCpc();
    const int h = lane.openReader();
    lane.model().setOpen(false);
    lane.model().setAcceptCardMode(false);
    // Only 11 is scripted. The first request is still 28, as settled by the earlier reader open,
    // and the model refuses it because the reader is closed. Without a SCAN entry no mask or unit
    // requests follow the re-opening.
    lane.sim().setHandler(Answer(0x11, bytes("11 00 01 02 03 04")));
    EXPECT_EQ(OpenCard(lane, h).type, 2);
    EXPECT_EQ(lane.records(),
              (std::vector<Bytes>{bytes("28"), kOpenReader, bytes("2A 01 01"), bytes("11")}));
}

// ---- Closing the card ----

struct CloseRow {
    const char* name;
    Variant variant;
    const char* resetPolicy;  // RESETRFONCLOSE, or null when absent
    int unit;                 // JT_SelectRWUnit before the close, -1 none
    int mask;                 // JT_SetScanRWUnits before the close, -1 none
    // Whether the request 61 must follow the close request 18.
    bool reset;
    // SCAN of section [RWUnit]: the reader open sets the scan mask to it and
    // selects unit 0.
    const char* scanGroup = nullptr;
};

void PrintTo(const CloseRow& row, std::ostream* os) { *os << row.name; }

// In the policy and in the scan mask, unit n is bit n - 1. Policy "2" is therefore 0x02: mask 0x03
// shares that bit and resets, mask 0x05 (also what SCAN "1,3" gives) does not. A selected unit
// other than 0 is checked instead of the mask, so selecting unit 2 under policy "1" does not reset
// although the mask holds unit 1. Unit 33 would need a shift by 32, which is undefined for a
// 32-bit value and on x86 lands on unit 1's bit, a unit that row's policy contains.
const CloseRow kCloseRows[] = {
    {"M1Default", Variant::M1, nullptr, -1, -1, true},
    {"M1All", Variant::M1, "ALL", -1, -1, true},
    {"M1UnitMaskIsNotUsed", Variant::M1, "2", 2, -1, false},
    {"CpcDefault", Variant::Cpc, nullptr, -1, -1, true},
    {"CpcSelectedUnitInMask", Variant::Cpc, "2", 2, -1, true},
    {"CpcSelectedUnitNotInMask", Variant::Cpc, "2", 1, -1, false},
    {"CpcScannedUnitsInMask", Variant::Cpc, "2", 0, 0x03, true},
    {"CpcScannedUnitsNotInMask", Variant::Cpc, "2", 0, 0x05, false},
    {"CpcNoUnitNoMask", Variant::Cpc, "2", -1, -1, false},
    {"CpcOpeningScanGroupInMask", Variant::Cpc, "1", -1, -1, true, "1,3"},
    {"CpcOpeningScanGroupNotInMask", Variant::Cpc, "2", -1, -1, false, "1,3"},
    {"CpcSelectionAfterOpeningScanGroup", Variant::Cpc, "1", 2, -1, false, "1,3"},
    // A unit beyond the policy's eight bits has no bit in it.
    {"CpcUnitBeyondThePolicy", Variant::Cpc, "1,2,3,4,5,6", 33, -1, false},
};

class CloseCard : public ::testing::TestWithParam<CloseRow> {};

TEST_P(CloseCard, ResetsTheFieldByPolicy) {
    const CloseRow& row = GetParam();
    LaneConfig config;
    config.variant = row.variant;
    // A null policy leaves the key out altogether, so the row tests the default and not an empty
    // value.
    if (row.resetPolicy)
        config.extraIni = std::string("[ADDVALUES]\nRESETRFONCLOSE=") + row.resetPolicy + "\n";
    if (row.scanGroup) config.extraIni += std::string("[RWUnit]\nSCAN=") + row.scanGroup + "\n";
    Lane lane(config);
    const int h = lane.openReader();
    // Unit 0 is a real selection, meaning the scanned units, so only -1 skips the call.
    if (row.unit >= 0) {
        ASSERT_EQ(lane->JT_SelectRWUnit(h, static_cast<unsigned char>(row.unit)), 0);
    }
    if (row.mask >= 0) {
        ASSERT_EQ(lane->JT_SetScanRWUnits(h, static_cast<unsigned char>(row.mask)), 0);
    }
    // Drops the requests of the unit and mask calls above, so that the comparison sees the close
    // alone.
    lane.clearRecords();
    EXPECT_EQ(lane->JT_CloseCard(h), 0);
    std::vector<Bytes> expected{bytes("18")};
    if (row.reset) expected.push_back(bytes("61"));
    EXPECT_EQ(lane.records(), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, CloseCard, ::testing::ValuesIn(kCloseRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CardCalls, AFailedCloseStillResetsTheField) {
    Lane& lane = start();
    const int h = lane.openReader();
    lane.sim().overrideReturnCode(0x18, 0x09, 1);
    EXPECT_EQ(lane->JT_CloseCard(h), -2000);
    EXPECT_EQ(lane.records(), (std::vector<Bytes>{bytes("18"), bytes("61")}));
    // The reset that follows succeeds, but it must not overwrite the 9 left by the failed close.
    EXPECT_EQ(lane->JT_GetLastError(h), 9);
}

TEST_P(CardCalls, TheResetAfterACloseIsTracedAndRecordedInTheCpcVariantOnly) {
    Lane& lane = start();
    const int h = lane.openReader();
    lane.sim().overrideReturnCode(0x61, 0x07, 1);
    // The close reports its own success even when the reset after it fails. In the CPC variant the
    // reset's code 7 still becomes the last error.
    EXPECT_EQ(lane->JT_CloseCard(h), 0);
    EXPECT_EQ(lane->JT_GetLastError(h), isCpc() ? 7 : 0);
    std::vector<std::string> expected{"Handle 1 : JT_OpenReader COM1", "Handle 1 : JT_CloseCard"};
    if (isCpc()) expected.push_back("Handle 1 : JT_ResetRF");
    EXPECT_EQ(lane.handleMessages(), expected);
}

TEST_P(CardCalls, TheSelectedUnitIsSharedByEveryHandle) {
    LaneConfig config;
    config.extraReaders = 1;
    config.extraIni = "[ADDVALUES]\nRESETRFONCLOSE=2\n";
    Lane& lane = start(config);
    const int first = lane.openReader("COM1");
    const int second = lane.openReader("COM2");
    ASSERT_EQ(lane->JT_SelectRWUnit(second, 2), 0);
    // A failed selection leaves the unit as it was.
    lane.sim(1).overrideReturnCode(0x62, 0x01, 1);
    // Had this failed call stored unit 1, the close below would find it outside policy "2" and the
    // CPC variant would send no 61.
    EXPECT_EQ(lane->JT_SelectRWUnit(second, 1), -2000);
    lane.clearRecords();
    // Closes through the first handle, although the unit was selected through the second.
    EXPECT_EQ(lane->JT_CloseCard(first), 0);
    // Only the CPC variant resets by unit.
    std::vector<Bytes> expected{bytes("18")};
    if (isCpc()) expected.push_back(bytes("61"));
    EXPECT_EQ(lane.records(), expected);
}

INSTANTIATE_TEST_SUITE_P(Lane, CardCalls, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

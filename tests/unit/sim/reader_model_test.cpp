// The reader model: request records in, the documented response records out.
#include "tollrdr_sim/reader_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tollrdr_sim/processor_card.h"

namespace tollrdr::sim {
namespace {

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counts resets and keeps the last command, so a test can see what reached the SAM and not just
// what the model answered. The fixed data and status 0x9000 reappear in the SamApdu row.
class FixedSam : public Sam {
public:
    Bytes atr() override { return {0x3B, 0x02, 0x14, 0x50}; }
    void reset() override { ++resets; }
    ApduResponse apdu(const Bytes& command) override {
        last = command;
        return ApduResponse{{0xCA, 0xFE}, 0x90, 0x00};
    }
    int resets = 0;
    Bytes last;
};

// An M1-like card: answers 0 to the open request and serves block reads
// itself through the card hook.
class BlockCard : public Card {
public:
    // The last value is 1 for code 0x28 and 0 otherwise; the extended answer carries it as two
    // bytes, high byte first, ahead of the four card bytes.
    OpenAnswer openAnswer(uint8_t code) override {
        return OpenAnswer{0, {0x12, 0x34, 0x56, 0x78}, static_cast<uint16_t>(code == 0x28)};
    }
    ApduResponse apdu(const Bytes&) override { return ApduResponse::status(0x6D00); }
    std::optional<Bytes> handleRequest(const Bytes& r) override {
        if (r[0] != 0x91) return std::nullopt;
        // The block is filled with its own number, so the answer shows that the model passed on
        // the right request. Parentheses matter here: braces would build a vector of two bytes.
        return concat({0x91, 0x00}, Bytes(16, r[1]));
    }
};

// An empty response means that the model stays silent, which differs from an answer that reports
// an error.
struct ModelCase {
    const char* name;
    std::function<void(ReaderModel&)> setup;
    Bytes request;
    std::optional<Bytes> response;
};

// The card is made when the returned function runs, so each case starts with a new one. The file
// set is captured by copy because the function outlives this call.
auto processorCard(std::set<uint16_t> files = {0x3F00, 0xDF01}) {
    return [files](ReaderModel& m) {
        m.insertCard(
            std::make_shared<ProcessorCard>(std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}, files));
    };
}
void nothing(ReaderModel&) {}

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class ModelAnswers : public ::testing::TestWithParam<ModelCase> {};

// The reader is opened before the setup runs, so a setup can close it again and the case then sees
// a closed reader.
TEST_P(ModelAnswers, GivesTheDocumentedRecord) {
    ReaderModel model;
    model.answer({0x01, 0, 0, 0, 0, 0});
    GetParam().setup(model);
    EXPECT_EQ(model.answer(GetParam().request), GetParam().response);
}

// Builds the expected 28 bytes: request code, result 0, six hardware bytes, then the version from
// offset 8 to 23, and four zeros. A 10-character version leaves six zeros behind it; one of 20
// characters is cut to its first 16.
Bytes readerInfo(const std::string& version) {
    Bytes r(28, 0);
    r[0] = 0x02;
    const Bytes hw{0x53, 0x49, 0x4D, 0x00, 0x00, 0x01};
    std::copy(hw.begin(), hw.end(), r.begin() + 2);
    // The template argument is spelled out because 16 is an int and size() is not, so std::min
    // could not deduce one type.
    std::copy(version.begin(), version.begin() + std::min<size_t>(16, version.size()),
              r.begin() + 8);
    return r;
}

// Answers repeat the request code and then give a result: in these rows 0x02 goes with a wrong
// length, 0x03 with no card, 0xC0 with an empty SAM socket and 0xFF with a closed reader. Request
// 0x56 counts its APDU in one byte, 0xA5 and 0xA6 in two, high byte first; their answers put the
// status word before a length of the same width. In SelectPresentFile, 0x07 covers 00 A4 00 00 02
// DF 01.
INSTANTIATE_TEST_SUITE_P(
    Requests, ModelAnswers,
    ::testing::Values(
        ModelCase{"OpenReader", nothing, {0x01, 0, 0, 0, 0, 0}, Bytes{0x01, 0x00}},
        ModelCase{
            "OpenReaderTenBytes", nothing, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x01, 0x02}},
        ModelCase{"CloseReader", nothing, {0x08}, Bytes{0x08, 0x00}},
        ModelCase{"ReaderInfoDefault", nothing, {0x02}, readerInfo("SIMR-1.0.0")},
        ModelCase{"ReaderInfoLongVersionCut",
                  [](ReaderModel& m) { m.setSoftwareVersion("ABCD-1.2.3.4.5.6.7.8"); },
                  {0x02},
                  readerInfo("ABCD-1.2.3.4.5.6")},
        ModelCase{"Leds", nothing, {0x04, 0x03, 0x01}, Bytes{0x04, 0x00}},
        ModelCase{"Blink", nothing, {0x05, 0x08, 0x01}, Bytes{0x05, 0x00}},
        ModelCase{"ResetRf", nothing, {0x61}, Bytes{0x61, 0x00}},
        ModelCase{"SelectUnit", nothing, {0x62, 0x02}, Bytes{0x62, 0x00}},
        ModelCase{"ScanUnits", nothing, {0x63, 0x05}, Bytes{0x63, 0x00}},
        ModelCase{"CardModeAccepted", nothing, {0x2A, 0x03, 0x00}, Bytes{0x2A, 0x00}},
        ModelCase{"CardModeRefused",
                  [](ReaderModel& m) { m.setAcceptCardMode(false); },
                  {0x2A, 0x01, 0x01},
                  Bytes{0x2A, 0x01}},
        ModelCase{"CardTune",
                  nothing,
                  {0x9C, 0x0B, 0x99, 0xDF, 0x01, 0x64, 0x00, 0xDF, 0x02, 0xC8, 0x00, 0x36, 0xBE},
                  Bytes{0x9C, 0x00}},
        ModelCase{"CardTuneBadCheck",
                  nothing,
                  {0x9C, 0x0B, 0x99, 0xDF, 0x01, 0x64, 0x00, 0xDF, 0x02, 0xC8, 0x00, 0x36, 0xBF},
                  Bytes{0x9C, 0x01}},
        ModelCase{"OpenCardNoCard", nothing, {0x90}, Bytes{0x90, 0x03}},
        ModelCase{"OpenCardReaderNotOpen",
                  [](ReaderModel& m) {
                      // The first call builds the setup function and the second runs it. With a
                      // card present, the 0xFF can only stem from the closed reader, not from an
                      // empty field.
                      processorCard()(m);
                      m.setOpen(false);
                  },
                  {0x11},
                  Bytes{0x11, 0xFF}},
        ModelCase{"OpenM1Card",
                  [](ReaderModel& m) { m.insertCard(std::make_shared<BlockCard>()); },
                  {0x90},
                  Bytes{0x90, 0x00, 0x12, 0x34, 0x56, 0x78}},
        ModelCase{"OpenExtendedWithClass",
                  [](ReaderModel& m) { m.insertCard(std::make_shared<BlockCard>()); },
                  {0x28},
                  Bytes{0x28, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78}},
        ModelCase{"OpenProcessorCardM1",
                  processorCard(),
                  {0x90},
                  Bytes{0x90, 0xC5, 0x11, 0x22, 0x33, 0x44}},
        ModelCase{"OpenProcessorCardPlain",
                  processorCard(),
                  {0x11},
                  Bytes{0x11, 0xC5, 0x11, 0x22, 0x33, 0x44}},
        ModelCase{"OpenProcessorCardExtended",
                  processorCard(),
                  {0x28},
                  Bytes{0x28, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44}},
        ModelCase{"SelectPresentFile",
                  processorCard(),
                  {0x56, 0x07, 0x00, 0xA4, 0x00, 0x00, 0x02, 0xDF, 0x01},
                  Bytes{0x56, 0x00, 0x90, 0x00, 0x00}},
        ModelCase{"SelectMissingFile",
                  processorCard(),
                  {0x56, 0x07, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x01},
                  Bytes{0x56, 0x00, 0x6A, 0x82, 0x00}},
        ModelCase{"SelectLengthMismatch",
                  processorCard(),
                  {0x56, 0x09, 0x00, 0xA4},
                  Bytes{0x56, 0x02, 0x00, 0x00, 0x00}},
        ModelCase{"SelectNoCard",
                  nothing,
                  {0x56, 0x07, 0x00, 0xA4, 0x00, 0x00, 0x02, 0xDF, 0x01},
                  Bytes{0x56, 0x03, 0x00, 0x00, 0x00}},
        ModelCase{"LongApduUnknownInstruction",
                  processorCard(),
                  {0xA5, 0x00, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x08},
                  Bytes{0xA5, 0x00, 0x6D, 0x00, 0x00, 0x00}},
        ModelCase{"LongApduNoCard",
                  nothing,
                  {0xA5, 0x00, 0x00, 0x01, 0x00},
                  Bytes{0xA5, 0x03, 0x00, 0x00, 0x00, 0x00}},
        ModelCase{"SamResetEmptySocket", nothing, {0xA7, 0x00}, Bytes{0xA7, 0xC0}},
        ModelCase{"SamReset",
                  [](ReaderModel& m) { m.insertSam(1, std::make_shared<FixedSam>()); },
                  {0xA7, 0x01},
                  concat({0xA7, 0x00, 0x04, 0x3B, 0x02, 0x14, 0x50}, Bytes(16, 0))},
        ModelCase{"SamApdu",
                  [](ReaderModel& m) { m.insertSam(0, std::make_shared<FixedSam>()); },
                  {0xA6, 0x00, 0x00, 0x02, 0x00, 0x84},
                  Bytes{0xA6, 0x00, 0x90, 0x00, 0x00, 0x02, 0xCA, 0xFE}},
        ModelCase{"SamApduEmptySocket",
                  nothing,
                  {0xA6, 0x03, 0x00, 0x01, 0x00},
                  Bytes{0xA6, 0xC0, 0x00, 0x00, 0x00, 0x00}},
        ModelCase{"CardHookAnswersBlockRead",
                  [](ReaderModel& m) { m.insertCard(std::make_shared<BlockCard>()); },
                  {0x91, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
                  concat({0x91, 0x00}, Bytes(16, 0x04))},
        ModelCase{"CardRequestNoCard", nothing, {0x13, 0x00, 0x01, 0x00, 0x01}, Bytes{0x13, 0x03}},
        ModelCase{"CardRequestUnsupportedByCard",
                  processorCard(),
                  {0x92, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
                  Bytes{0x92, 0x01}},
        ModelCase{"UnknownRequest", nothing, {0x77, 0x01}, Bytes{0x77, 0x01}},
        ModelCase{"NoResponseExpected", nothing, {0x2C, 0x00}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderModel, KeepsTheStateTheRequestsSet) {
    ReaderModel m;
    m.answer({0x01, 0, 0, 0, 0, 0});
    m.answer({0x05, 0x04, 0x05});  // blue flashes
    // The first byte selects the LEDs and the second gives their states: 0x03 picks red and green,
    // 0x01 turns on red alone. Blue is outside the mask, so it must still be flashing at the end.
    m.answer({0x04, 0x03, 0x01});  // red on, green off
    // Sent twice because the beeps are counted while the duration is overwritten: the count must
    // be 2, and the duration 1 and not the 5 of the blue flash.
    m.answer({0x05, 0x08, 0x01});
    m.answer({0x05, 0x08, 0x01});
    m.answer({0x61});
    m.answer({0x62, 0x02});
    m.answer({0x63, 0x05});
    m.answer({0x2A, 0x03, 0x01});
    // The length 0x07 counts the bytes after it. The model is expected to keep the record as sent,
    // code and length included.
    const Bytes tune{0x9C, 0x07, 0x99, 0xDF, 0x01, 0x64, 0x00, 0x00, 0x00};
    m.answer(tune);
    EXPECT_TRUE(m.isOpen());
    EXPECT_EQ(m.led(Led::Red), LedState::On);
    EXPECT_EQ(m.led(Led::Green), LedState::Off);
    EXPECT_EQ(m.led(Led::Blue), LedState::Flashing);
    EXPECT_EQ(m.beepCount(), 2);
    EXPECT_EQ(m.lastBlinkDuration(), 1);
    EXPECT_EQ(m.rfResetCount(), 1);
    EXPECT_EQ(m.currentUnit(), 2);
    EXPECT_EQ(m.scanMask(), 5);
    // Stops the test here if no mode was stored, since the next lines dereference the optional.
    ASSERT_TRUE(m.cardMode());
    EXPECT_EQ(m.cardMode()->mode, 3);
    EXPECT_EQ(m.cardMode()->sec1stSam, 1);
    EXPECT_EQ(m.tuningRecord(), tune);
    m.answer({0x08});
    EXPECT_FALSE(m.isOpen());
}

// Whatever the host sends, the model reads nothing beyond the record (the
// sanitizer builds check that) and its answer names the request.
TEST(ReaderModel, AnswersShortAndOddRecordsOfEveryCodeSafely) {
    // One model serves every record, so whatever state a request leaves behind is in place for
    // those that follow.
    ReaderModel m;
    m.answer({0x01, 0, 0, 0, 0, 0});
    m.insertCard(std::make_shared<ProcessorCard>());
    m.insertSam(0, std::make_shared<FixedSam>());
    // A fixed seed gives the same records on every run, so a failure can be reproduced. The
    // unsigned arithmetic wraps at 32 bits by definition, and the bytes are taken from bit 16
    // upwards.
    uint32_t x = 12345;
    for (int code = 0; code < 256; ++code) {
        for (size_t len = 1; len < 12; ++len) {
            Bytes r(len);
            r[0] = static_cast<uint8_t>(code);
            for (size_t i = 1; i < len; ++i)
                r[i] = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
            if (len > 1 && (x & 1)) r[1] = 0;  // socket 0 and small lengths now and then
            const auto answer = m.answer(r);
            // 0x2C has no answer to check, but the record has still been handed to the model.
            if (code == 0x2C) continue;
            ASSERT_TRUE(answer) << code;
            ASSERT_GE(answer->size(), 2u) << code;
            EXPECT_EQ((*answer)[0], code);
        }
    }
}

TEST(ReaderModel, TuningCheckIsKermitCrc) {
    // A character array and not a string literal, whose terminating zero would make sizeof 10 and
    // change the result. 0x2189 is the published check value of this CRC for these nine digits.
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(tuningCrc(digits, sizeof digits), 0x2189);
}

// No open request comes first, yet the reset and the APDU are expected to reach the SAM in socket
// 2.
TEST(ReaderModel, SamResetResetsTheSamAndApdusReachIt) {
    ReaderModel m;
    auto sam = std::make_shared<FixedSam>();
    m.insertSam(2, sam);
    m.answer({0xA7, 0x02});
    m.answer({0xA6, 0x02, 0x00, 0x03, 0x80, 0x1A, 0x00});
    EXPECT_EQ(sam->resets, 1);
    // Just the APDU arrives: the request code, the socket number and the two length bytes are
    // stripped.
    EXPECT_EQ(sam->last, (Bytes{0x80, 0x1A, 0x00}));
    m.removeSam(2);
    EXPECT_EQ(m.answer({0xA7, 0x02}), (Bytes{0xA7, 0xC0}));
}

// What belongs to the card object, its prepared responses and its command log, outlives removal;
// the file selection belongs to the session and does not.
TEST(ProcessorCard, KeepsItsStateAcrossRemovalAndReinsertion) {
    ReaderModel m;
    m.answer({0x01, 0, 0, 0, 0, 0});
    auto card = std::make_shared<ProcessorCard>();
    card->setResponse({0x00, 0x84, 0x00, 0x00, 0x04}, ApduResponse{{1, 2, 3, 4}, 0x90, 0x00});
    m.insertCard(card);
    const Bytes select{0x56, 0x07, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    EXPECT_EQ(m.answer(select), (Bytes{0x56, 0x00, 0x90, 0x00, 0x00}));
    EXPECT_EQ(card->selectedFile(), 0x3F00);

    EXPECT_EQ(m.removeCard(), card);
    EXPECT_FALSE(card->selectedFile());  // leaving the field ends the session
    EXPECT_EQ(m.answer({0x90}), (Bytes{0x90, 0x03}));
    m.insertCard(card);
    EXPECT_EQ(m.answer({0xA5, 0x00, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x04}),
              (Bytes{0xA5, 0x00, 0x90, 0x00, 0x00, 0x04, 1, 2, 3, 4}));
    // The select before the removal and the command after the reinsertion. The open request in
    // between found no card and is no APDU.
    EXPECT_EQ(card->commands().size(), 2u);
}

TEST(ProcessorCard, HandlerAnswersFirstAndSelectKnowsItsFiles) {
    ProcessorCard card({1, 2, 3, 4}, {0x3F00});
    // Returning nullopt hands the command on to the card's built-in handling, which the select
    // commands below rely on. The size check keeps a one-byte command from being read past its
    // end.
    card.setApduHandler([](const Bytes& c) -> std::optional<ApduResponse> {
        if (c.size() > 1 && c[1] == 0xB0) return ApduResponse{{0xAA}, 0x90, 0x00};
        return std::nullopt;
    });
    EXPECT_EQ(card.apdu({0x00, 0xB0, 0x95, 0x00, 0x01}).data, Bytes{0xAA});
    EXPECT_EQ(card.apdu({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}).sw(), 0x9000);
    EXPECT_EQ(card.apdu({0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x06}).sw(), 0x6A82);
    // The same select that just failed with 0x6A82 must now succeed, so the file set is consulted
    // on each command and not fixed at construction.
    card.addFile(0xEF06);
    EXPECT_EQ(card.apdu({0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x06}).sw(), 0x9000);
    // Announces five data bytes and carries none, which is a length error and not a missing file.
    EXPECT_EQ(card.apdu({0x00, 0xA4, 0x00, 0x00, 0x05}).sw(), 0x6700);
    // An instruction that neither the handler nor the card knows; two bytes are enough to be told
    // so.
    EXPECT_EQ(card.apdu({0x00, 0x20}).sw(), 0x6D00);
}

}  // namespace
}  // namespace tollrdr::sim

// Opening and closing readers through the built libraries: the opening
// sequence on the wire in each variant, handle numbering, the reader's
// identification texts, the handle status, and the trace lines.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "lane_harness.h"

namespace tollrdr::itest {
namespace {

// The first record of an opening in either kind of variant.
const Bytes kOpenReader = bytes("01 00 00 00 00 00");
// The second byte counts what follows, 0x0B being 11 bytes. The values are little-endian: 64 00 is
// REQA's 100 and C8 00 is SELA's 200, behind the tags DF 01 and DF 02.
const Bytes kTuneRecord = bytes("9C 0B 99 DF 01 64 00 DF 02 C8 00 36 BE");
// The two names differ in case on purpose: both must end up in kTuneRecord.
const char* const kTuneFile = "[CARDTIMING]\nreqa=100\nSELA=200\n";

// ---- The opening sequence ----

struct OpeningRow {
    const char* name;
    // Appended configuration text; it must contain "SCAN" for the test to check the scan mask and
    // current unit as well.
    std::string extraIni;
    bool tuning;
    // What follows the open-reader request (and, in the CPC variant, the
    // card-mode request, which comes right after it).
    std::vector<Bytes> after;
    // Expected in second place, ahead of everything in "after"; the other variants do not send it.
    Bytes cardMode;  // CPC variant
};

// SCAN=1,3 sets bits 0 and 2, giving mask 05, and is followed by the selection of unit 0. Tuning
// goes before both. In the card-mode request the second byte is 01 for SAM alone or no setting, 02
// for KMT alone and 03 for both; the third is 00 when KMT ranks first and 01 when SAM does.
const OpeningRow kOpenings[] = {
    {"Plain", "", false, {}, bytes("2A 01 01")},
    {"ScanGroup",
     "[RWUnit]\nSCAN=1,3\n",
     false,
     {bytes("63 05"), bytes("62 00")},
     bytes("2A 01 01")},
    {"Tuning", "", true, {kTuneRecord}, bytes("2A 01 01")},
    {"ScanGroupAndTuning",
     "[RWUnit]\nSCAN=1,3\n",
     true,
     {kTuneRecord, bytes("63 05"), bytes("62 00")},
     bytes("2A 01 01")},
    {"KmtRanksFirst", "[SECURITY]\nKMT=1\nSAM=2\n", false, {}, bytes("2A 03 00")},
    {"SamRanksFirst", "[SECURITY]\nKMT=2\nSAM=1\n", false, {}, bytes("2A 03 01")},
    {"KmtOnly", "[SECURITY]\nKMT=1\n", false, {}, bytes("2A 02 00")},
    {"SamOnly", "[SECURITY]\nSAM=1\n", false, {}, bytes("2A 01 01")},
};

// Rows print as their names.
void PrintTo(const OpeningRow& row, std::ostream* os) { *os << row.name; }

class OpeningSequence : public ::testing::TestWithParam<std::tuple<Variant, OpeningRow>> {};

TEST_P(OpeningSequence, PutsTheseRecordsOnTheWire) {
    const auto& [variant, row] = GetParam();
    LaneConfig config;
    config.variant = variant;
    config.extraIni = row.extraIni;
    // Without this no tuning file is configured for the lane, and the rows without tuning expect
    // no 9C record.
    if (row.tuning) config.cardTune = kTuneFile;
    Lane lane(config);

    // Uses open() and not openReader(), because the opening's own records are what is being
    // compared.
    EXPECT_EQ(lane.open(), 1);
    // Builds the list in wire order: the open request, the card mode in the CPC variant, then the
    // row's remaining records. The comparison is exact, so an extra or reordered request fails.
    std::vector<Bytes> expected{kOpenReader};
    if (variant == Variant::Cpc) expected.push_back(row.cardMode);
    expected.insert(expected.end(), row.after.begin(), row.after.end());
    EXPECT_EQ(lane.records(), expected);
    // A row with tuning alone also has a non-empty "after", hence the look at the configuration
    // text before checking the scan state.
    if (!row.after.empty() && row.extraIni.find("SCAN") != std::string::npos) {
        EXPECT_EQ(lane.model().scanMask(), 0x05);
        EXPECT_EQ(lane.model().currentUnit(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OpeningSequence,
                         ::testing::Combine(kAllVariants, ::testing::ValuesIn(kOpenings)),
                         [](const auto& info) {
                             return std::string(variantName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

class Session : public VariantLaneTest {};

TEST_P(Session, ExportsTheCommonFunctionsAndItsVariantsOwn) {
    Lane& lane = start();
    const Api& api = lane.api();
    // The casts give functions of different types one pointer type, so that a single loop can
    // check that each was found in the library.
    for (const void* common :
         {(void*)api.JT_OpenReader, (void*)api.JT_CloseReader, (void*)api.JT_ReaderVersion,
          (void*)api.JT_GetStatus, (void*)api.JT_ResetRF, (void*)api.JT_SelectRWUnit,
          (void*)api.JT_SetScanRWUnits, (void*)api.JT_LEDDisplay, (void*)api.JT_AudioControl,
          (void*)api.JT_OpenCard, (void*)api.JT_CloseCard, (void*)api.JT_CPUCommand,
          (void*)api.JT_SamReset, (void*)api.JT_SamCommand, (void*)api.JT_GetStatusMsg,
          (void*)api.JT_GetLastError, (void*)api.JT_GetVersion, (void*)api.JT_SetInitPPS,
          (void*)api.JT_SetInitTimeOut}) {
        EXPECT_NE(common, nullptr);
    }
    // These two tell the variants apart: JT_LoadKey is present everywhere but in CPC, and
    // JT_ReadFile is present in CPC alone.
    EXPECT_EQ(api.JT_LoadKey != nullptr, !isCpc());
    EXPECT_EQ(api.JT_ReadFile != nullptr, isCpc());
}

TEST_P(Session, TuningFileIsReadAgainAtEveryOpen) {
    Lane& lane = start();
    const int h = lane.open();
    ASSERT_EQ(h, 1);
    // The lane starts without a tuning file, so the first opening must not contain a 9C record.
    for (const Bytes& record : lane.records()) EXPECT_NE(record.at(0), 0x9C);
    EXPECT_EQ(lane->JT_CloseReader(h), 0);

    // The file appears while the library stays loaded; a library that read it just once, at load
    // or at the first open, would fail below.
    lane.writeFile("cardtune.ini", kTuneFile);
    lane.clearRecords();
    ASSERT_EQ(lane.open(), 1);
    // No scan group is configured here, so the tuning record is the last one of the opening.
    EXPECT_EQ(lane.records().back(), kTuneRecord);
    EXPECT_EQ(lane.model().tuningRecord(), kTuneRecord);
}

TEST_P(Session, FailuresInTheLaterOpeningStepsDoNotFailTheOpen) {
    LaneConfig config;
    config.extraIni = "[RWUnit]\nSCAN=2\n";
    config.cardTune = kTuneFile;
    Lane& lane = start(config);
    // One refusal for each request after the open itself. The 0x2A override is used in the CPC
    // variant alone, as the others do not send that request.
    lane.sim().overrideReturnCode(0x2A, 0x01, 1);
    lane.sim().overrideReturnCode(0x9C, 0x01, 1);
    lane.sim().overrideReturnCode(0x63, 0x01, 1);
    lane.sim().overrideReturnCode(0x62, 0x01, 1);
    const int h = lane.open();
    EXPECT_EQ(h, 1);
    EXPECT_EQ(lane->JT_GetLastError(h), 0);
    // All steps are still tried after a refusal: open, tuning, scan mask and unit make four
    // records, and the card mode is the fifth in CPC.
    EXPECT_EQ(lane.records().size(), isCpc() ? 5u : 4u);
}

TEST_P(Session, AReaderThatRefusesTheOpenGivesItsHandleBack) {
    Lane& lane = start();
    lane.sim().overrideReturnCode(0x01, 0x05, 1);
    // The reader's code 5 cannot be read afterwards: the handle is already gone, so asking for its
    // last error gives -1000, the answer for a handle that is not open.
    EXPECT_EQ(lane.open(), -2000);
    // Nothing follows the refused request.
    EXPECT_EQ(lane.records(), std::vector<Bytes>{kOpenReader});
    EXPECT_EQ(lane->JT_GetLastError(1), -1000);
    // The number is issued again.
    EXPECT_EQ(lane.open(), 1);
}

TEST_P(Session, ALinkThatDoesNotComeUpGivesNoHandle) {
    // Waits for the link client's 4-second connect time.
    Lane& lane = start();
    // A silent simulator keeps the link from coming up, which is a failure before any handle can
    // be used. The later open returning 1 shows that no number was used up.
    lane.sim().setSilent(true);
    EXPECT_EQ(lane.open(), -2000);
    EXPECT_EQ(lane->JT_GetLastError(1), -1000);
    lane.sim().setSilent(false);
    EXPECT_EQ(lane.open(), 1);
}

TEST_P(Session, ModeOtherThanZeroOpensNothing) {
    Lane& lane = start();
    // A writable array, since the function takes the port name as a plain char pointer.
    char port[] = "COM1";
    EXPECT_EQ(lane->JT_OpenReader(1, port), -1000);
    // The mode is checked before the port is touched: the simulator saw no link at all.
    EXPECT_EQ(lane.sim().linkUpCount(), 0);
    EXPECT_EQ(lane.open(), 1);
}

TEST_P(Session, PortNamesMatchWithoutCase) {
    Lane& lane = start();
    // The configuration maps COM1; the lower-case name must reach the same simulator.
    EXPECT_EQ(lane.open("com1"), 1);
    EXPECT_EQ(lane.records().front(), kOpenReader);
}

TEST_P(Session, CloseSendsTheRequestAndForgetsTheHandle) {
    Lane& lane = start();
    const int h = lane.openReader();
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("08")});
    // After the close every call here answers -1000, and the record count stays at one, so a
    // closed handle causes no traffic.
    EXPECT_EQ(lane->JT_GetLastError(h), -1000);
    EXPECT_EQ(lane->JT_CloseReader(h), -1000);
    EXPECT_EQ(lane->JT_ResetRF(h), -1000);
    EXPECT_EQ(lane.records().size(), 1u);
}

TEST_P(Session, CloseRefusedByTheReaderStillClosesTheHandle) {
    Lane& lane = start();
    const int h = lane.openReader();
    // The reader refuses the close with code 9. The caller sees -2000, but the handle is released
    // anyway, so code 9 is not readable and the next open returns the same number.
    lane.sim().overrideReturnCode(0x08, 0x09, 1);
    EXPECT_EQ(lane->JT_CloseReader(h), -2000);
    EXPECT_EQ(lane->JT_GetLastError(h), -1000);
    EXPECT_EQ(lane.open(), h);
}

TEST_P(Session, ALongAnswerToTheTuningRecordIsIgnored) {
    LaneConfig config;
    config.cardTune = kTuneFile;
    Lane& lane = start(config);
    // The answer is never examined, whatever its length.
    lane.sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        // Other requests get nullopt and so their normal answers, which lets the opening finish
        // and JT_ResetRF succeed while this handler stays installed.
        if (request.at(0) != 0x9C) return std::nullopt;
        // 600 bytes is far more than a plain acknowledgement; the reset further down shows that
        // the surplus does not disturb the next exchange.
        Bytes answer(600, 0xEE);
        answer[0] = 0x9C;
        answer[1] = 0x00;
        return answer;
    });
    const int h = lane.openReader();
    EXPECT_EQ(h, 1);
    EXPECT_EQ(lane->JT_ResetRF(h), 0);
    EXPECT_EQ(lane->JT_GetLastError(h), 0);
}

// ---- Unloading ----

class Unload : public VariantLaneTest {};

TEST_P(Unload, ClosesTheReadersStillOpen) {
    LaneConfig config;
    // Keeps the harness from loading the library. A second reference held by the lane would keep
    // it mapped after the dlclose below.
    config.loadNow = false;
    Lane& lane = start(config);
    // Loaded here rather than by the lane, so that it can really go away.
    const std::string path = libraryPath(GetParam());
    // Resolves all symbols at once and keeps them out of the global scope, so that nothing loaded
    // later binds to this copy.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto openReader =
        reinterpret_cast<decltype(&::JT_OpenReader)>(::dlsym(library, "JT_OpenReader"));
    ASSERT_NE(openReader, nullptr);
    char port[] = "COM1";
    ASSERT_EQ(openReader(0, port), 1);
    // Waits until the open request has arrived, so the link is known to be in use when the library
    // is unloaded.
    ASSERT_EQ(lane.sim().waitForRecords(1, 1s).has_value(), true);

    // The unload hook takes the open reader's link down before the code is
    // unmapped: its threads end and its trace file is closed.
    ASSERT_EQ(::dlclose(library), 0);
    // RTLD_NOLOAD loads nothing and returns a handle only if the library is still resident, so
    // null proves that it was really unmapped.
    EXPECT_EQ(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    const std::vector<std::string> messages = lane.traceMessages();
    ASSERT_FALSE(messages.empty());
    // The closing line of the trace must be the last one; anything after it would mean that the
    // link was still running.
    EXPECT_EQ(messages.back(), "Trace To File is OFF");
}

// ---- Handle numbering ----

class Handles : public VariantLaneTest {
protected:
    // Two readers besides the standard one, reached as COM1 to COM3 and, on the simulator side, as
    // sim(0) to sim(2).
    Lane& startThree() {
        LaneConfig config;
        config.extraReaders = 2;
        return start(config);
    }
};

TEST_P(Handles, ClosingTheNewestGivesItsNumberBack) {
    Lane& lane = startThree();
    EXPECT_EQ(lane.open("COM1"), 1);
    EXPECT_EQ(lane.open("COM2"), 2);
    EXPECT_EQ(lane.open("COM3"), 3);
    // Closed from the top down: after 3 and then 2 are gone, 1 is the highest still open, so the
    // next numbers are 2 and 3 again.
    EXPECT_EQ(lane->JT_CloseReader(3), 0);
    EXPECT_EQ(lane->JT_CloseReader(2), 0);
    EXPECT_EQ(lane.open("COM2"), 2);
    EXPECT_EQ(lane.open("COM3"), 3);
}

TEST_P(Handles, ClosingAnOlderOneDoesNot) {
    Lane& lane = startThree();
    EXPECT_EQ(lane.open("COM1"), 1);
    EXPECT_EQ(lane.open("COM2"), 2);
    EXPECT_EQ(lane->JT_CloseReader(1), 0);
    // Handle 2 is still open, so the new number is 3 although 1 is free. A stale copy of handle 1
    // therefore does not reach the reader reopened on COM1.
    EXPECT_EQ(lane.open("COM1"), 3);
    EXPECT_EQ(lane->JT_GetLastError(1), -1000);
}

TEST_P(Handles, EachHandleTalksToItsOwnReader) {
    Lane& lane = startThree();
    const int first = lane.openReader("COM1");
    const int second = lane.openReader("COM2");
    EXPECT_EQ(lane->JT_ResetRF(second), 0);
    // sim(1) is the reader on COM2. The wait allows for the record to arrive, and the empty sim(0)
    // shows that the request did not go to both.
    EXPECT_EQ(lane.sim(1).waitForRecords(1, 1s)->front().bytes, bytes("61"));
    EXPECT_EQ(lane.sim(0).recordCount(), 0u);
    // The last error belongs to its handle.
    lane.sim(0).overrideReturnCode(0x61, 0x07, 1);
    EXPECT_EQ(lane->JT_ResetRF(first), -2000);
    EXPECT_EQ(lane->JT_GetLastError(first), 7);
    EXPECT_EQ(lane->JT_GetLastError(second), 0);
}

// ---- Identification and status ----

class Identification : public VariantLaneTest {};

TEST_P(Identification, BuildsTheTextsFromTheSoftwareVersion) {
    Lane& lane = start();
    // The first four characters name the device, the fifth is skipped and the rest is the version:
    // "ABCD-1.2.3" becomes ABCD and 1.2.3.
    lane.model().setSoftwareVersion("ABCD-1.2.3");
    const int h = lane.openReader();
    char ident[64];
    char version[64];
    EXPECT_EQ(lane->JT_ReaderVersion(h, ident, sizeof ident, version, sizeof version), 0);
    EXPECT_STREQ(ident, "KMT_ABCD_V1.2.3");
    EXPECT_STREQ(version, "KMTAPI_V2.0");
    EXPECT_EQ(lane.records(), std::vector<Bytes>{bytes("02")});
}

TEST_P(Identification, CutsTheTextsToTheCallersSizes) {
    Lane& lane = start();
    lane.model().setSoftwareVersion("ABCDEFGHIJKLMNOP");
    const int h = lane.openReader();
    char ident[64];
    char version[64];
    ASSERT_EQ(lane->JT_ReaderVersion(h, ident, sizeof ident, version, sizeof version), 0);
    // Device ABCD, character 4 skipped, at most 11 version characters.
    EXPECT_STREQ(ident, "KMT_ABCD_VFGHIJKLMNOP");

    char shortIdent[8];
    // Filled with a marker so that a write beyond the size passed in can be seen.
    std::memset(shortIdent, 'Z', sizeof shortIdent);
    char shortVersion[11];
    // The sizes include the terminating zero: 5 leaves room for "KMT_", and 11 leaves room for ten
    // characters of "KMTAPI_V2.0".
    ASSERT_EQ(lane->JT_ReaderVersion(h, shortIdent, 5, shortVersion, sizeof shortVersion), 0);
    // Both strings are built with an explicit length so that the terminator at index 4 is compared
    // too.
    EXPECT_EQ(std::string(shortIdent, 5), std::string("KMT_\0", 5));
    EXPECT_EQ(shortIdent[5], 'Z');
    EXPECT_STREQ(shortVersion, "KMTAPI_V2.");
}

TEST_P(Identification, FailureLeavesTheTextsAlone) {
    Lane& lane = start();
    const int h = lane.openReader();
    lane.sim().overrideReturnCode(0x02, 0x07, 1);
    // Preset texts show that the caller's buffers are written on success alone, not cleared
    // beforehand.
    char ident[16] = "untouched";
    char version[16] = "untouched";
    EXPECT_EQ(lane->JT_ReaderVersion(h, ident, sizeof ident, version, sizeof version), -2000);
    EXPECT_STREQ(ident, "untouched");
    EXPECT_STREQ(version, "untouched");
    EXPECT_EQ(lane->JT_GetLastError(h), 7);
}

TEST_P(Identification, AnAnswerWithoutTheVersionIsAFailedExchange) {
    Lane& lane = start();
    const int h = lane.openReader();
    lane.sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        // The answer carries the success code 00 but stops after ten bytes. The call must report
        // error 252 instead of building texts from an incomplete answer.
        if (request.at(0) == 0x02) return bytes("02 00 53 49 4D 00 00 01 41 42");
        return std::nullopt;
    });
    char ident[16] = "untouched";
    char version[16] = "untouched";
    EXPECT_EQ(lane->JT_ReaderVersion(h, ident, sizeof ident, version, sizeof version), -2000);
    EXPECT_STREQ(ident, "untouched");
    EXPECT_EQ(lane->JT_GetLastError(h), 252);
}

TEST_P(Identification, StatusOfOpenAndClosedHandles) {
    Lane& lane = start();
    const int h = lane.openReader();
    // A value the call does not produce, so the check after the first call proves that the status
    // was written.
    int status = 99;
    EXPECT_EQ(lane->JT_GetStatus(h, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lane->JT_GetStatus(h + 1, &status), 0);
    // The return value is 0 even for a handle that is not open; the status tells the difference,
    // except in the CPC variant, where it is 0 as well.
    EXPECT_EQ(status, isCpc() ? 0 : -1000);
    // Nothing goes to the reader.
    EXPECT_TRUE(lane.records().empty());
}

TEST_P(Identification, AnOpenHandleIsOpenWhateverItsLastError) {
    Lane& lane = start();
    const int h = lane.openReader();
    // A command text the buffer cannot hold leaves -1000 as the last error
    // of a handle that is still open.
    std::string tooLong(4098, '0');
    unsigned char reply[8];
    int replyLen = 0;
    ASSERT_EQ(lane->JT_CPUCommand(h, tooLong.data(), 4098, reply, &replyLen), -1000);
    ASSERT_EQ(lane->JT_GetLastError(h), -1000);
    // The status follows whether the handle is open and not its last error, which still reads
    // -1000 at this point.
    int status = 99;
    EXPECT_EQ(lane->JT_GetStatus(h, &status), 0);
    EXPECT_EQ(status, 0);
}

TEST_P(Identification, LibraryVersionAndCodeTexts) {
    Lane& lane = start();
    char text[100];
    EXPECT_EQ(lane->JT_GetVersion(text, sizeof text), 0);
    EXPECT_STREQ(text, "DLL_KMT_V4.0.0.4");
    // The texts are compared byte by byte, written as escapes so that the encoding of the source
    // file does not matter.
    EXPECT_EQ(lane.statusText(-1003), "\xba\xec\xc9\xab\xb5\xc6\xc9\xe8\xd6\xc3\xb4\xed\xce\xf3");
    EXPECT_EQ(lane.statusText(12345), "\xd4\xa4\xc1\xf4");
}

// ---- Trace lines ----

class Trace : public VariantLaneTest {};

TEST_P(Trace, EveryCallOnAHandleWritesItsLine) {
    Lane& lane = start();
    const int h = lane.openReader();
    unsigned char reply[64];
    int replyLen = 0;
    char apdu[] = "0084000008";
    lane->JT_ResetRF(h);
    lane->JT_LEDDisplay(h, 1, 2, 3);
    // Zero beeps, so the line is written without the call pausing.
    lane->JT_AudioControl(h, 0, 7);
    lane->JT_SelectRWUnit(h, 2);
    lane->JT_SetScanRWUnits(h, 3);
    lane->JT_CPUCommand(h, apdu, 10, reply, &replyLen);
    // The length given is 4, yet the expected line shows all ten characters: the trace prints the
    // text up to its terminator and the length beside it.
    lane->JT_SamCommand(h, 1, apdu, 4, reply, &replyLen);
    lane->JT_SamReset(h, 1, 0);
    int status = 0;
    lane->JT_GetStatus(h, &status);
    char ident[32], version[32];
    lane->JT_ReaderVersion(h, ident, sizeof ident, version, sizeof version);
    lane->JT_CloseReader(h);
    const std::vector<std::string> expected{
        "Handle 1 : JT_OpenReader COM1",
        "Handle 1 : JT_ResetRF",
        "Handle 1 : JT_LEDDisplay 1, 2 3",
        "Handle 1 : JT_AudioControl 0, 7",
        "Handle 1 : JT_SelectRWUnit",
        "Handle 1 : JT_SetScanRWUnits",
        "Handle 1 : JT_CPUCCommand 10 - 0084000008",
        "Handle 1 : JT_SamCommand slot:1 4 - 0084000008",
        "Handle 1 : JT_SamReset 1, 0",
        "Handle 1 : JT_GetStatus",
        "Handle 1 : JT_ReaderVersion",
        "Handle 1 : JT_CloseReader",
    };
    // The whole list is compared, so a missing, extra or reordered line fails. The expected
    // spellings, such as "JT_CPUCCommand" and the missing comma in "1, 2 3", are part of the
    // checked format.
    EXPECT_EQ(lane.handleMessages(), expected);
}

TEST_P(Trace, LinesOfTheCardCallsAndTheirTimeStamps) {
    Lane& lane = start();
    const int h = lane.openReader();
    int place = 0;
    char number[9];
    lane->JT_OpenCard(h, &place, number);
    lane->JT_CloseCard(h);
    const std::vector<std::string> messages = lane.handleMessages();
    // Index 0 is the line of JT_OpenReader, so the two card calls are expected at 1 and 2 whatever
    // they returned.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[1], "Handle 1 : JT_OpenCard");
    EXPECT_EQ(messages[2], "Handle 1 : JT_CloseCard");
    // Each line: "dd/mm/yy hh:mm:ss.mmm " and the message.
    for (const std::string& line : lane.traceLines()) {
        // The stamp takes 8 + 1 + 12 + 1 = 22 characters, so a longer line has at least one
        // character of message.
        ASSERT_GT(line.size(), 22u) << line;
        EXPECT_NE(stripTimeStamp(line), line) << line;
    }
}

TEST_P(Trace, ALongCommandLineIsCutToItsBuffer) {
    Lane& lane = start();
    const int h = lane.openReader();
    std::string apdu(3000, 'A');
    unsigned char reply[64];
    int replyLen = 0;
    // Only two characters are sent as the command, but the trace formats all 3000, which is what
    // overruns the line buffer.
    lane->JT_CPUCommand(h, apdu.data(), 2, reply, &replyLen);
    const std::vector<std::string> messages = lane.handleMessages();
    ASSERT_EQ(messages.size(), 2u);
    const std::string head = "Handle 1 : JT_CPUCCommand 2 - ";
    // The trace keeps at most 1024 characters of a message; the line itself
    // was cut to its 2048-byte buffer before that.
    EXPECT_EQ(messages[1].rfind(head, 0), 0u);
    EXPECT_LE(messages[1].size(), 2047u);
    // Everything behind the head must be the command's own 'A's, with no stray bytes where the
    // text was cut.
    EXPECT_EQ(messages[1].find_first_not_of('A', head.size()), std::string::npos);
}

TEST_P(Trace, ALongTraceFileNameIsUsedWhole) {
    // 50 characters in a subdirectory: the whole name is the trace file,
    // and the opening line names it so.
    const std::string name = "traces/lane-7-entry/reader-one-trace-file-long.log";
    ASSERT_EQ(name.size(), 50u);
    LaneConfig config;
    config.logFile = name;
    config.loadNow = false;
    Lane& lane = start(config);
    ASSERT_EQ(::mkdir((lane.dir() + "traces").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((lane.dir() + "traces/lane-7-entry").c_str(), 0755), 0);
    lane.load();
    const int h = lane.openReader();
    lane->JT_ResetRF(h);
    lane->JT_CloseReader(h);
    const std::vector<std::string> messages = lane.traceMessages();
    ASSERT_FALSE(messages.empty()) << "no trace at " << name;
    EXPECT_EQ(messages.front(), "Logfile:" + name + " Opened For Trace");
    const std::vector<std::string> expected{"Handle 1 : JT_OpenReader COM1",
                                            "Handle 1 : JT_ResetRF", "Handle 1 : JT_CloseReader"};
    EXPECT_EQ(lane.handleMessages(), expected);
}

TEST_P(Trace, LevelZeroWritesNothing) {
    LaneConfig config;
    // The same calls write lines at the lane's default level, so an empty list is the effect of
    // the level alone.
    config.logLevel = 0;
    Lane& lane = start(config);
    const int h = lane.openReader();
    lane->JT_ResetRF(h);
    lane->JT_CloseReader(h);
    EXPECT_TRUE(lane.handleMessages().empty());
}

TEST_P(Trace, UnknownHandlesWriteNoLine) {
    Lane& lane = start();
    const int h = lane.openReader();
    // The line is written after the handle has been found, so these two calls must leave only the
    // line of the open.
    lane->JT_ResetRF(h + 5);
    lane->JT_LEDDisplay(h + 5, 1, 1, 1);
    EXPECT_EQ(lane.handleMessages(), std::vector<std::string>{"Handle 1 : JT_OpenReader COM1"});
}

// Each fixture needs its own instantiation; without one, its parameterised tests are not run.
INSTANTIATE_TEST_SUITE_P(Lane, Session, kAllVariants, variantParamName);
INSTANTIATE_TEST_SUITE_P(Lane, Unload, kAllVariants, variantParamName);
INSTANTIATE_TEST_SUITE_P(Lane, Handles, kAllVariants, variantParamName);
INSTANTIATE_TEST_SUITE_P(Lane, Identification, kAllVariants, variantParamName);
INSTANTIATE_TEST_SUITE_P(Lane, Trace, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

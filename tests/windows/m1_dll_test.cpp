// tollrdr_m1.dll under wine against the simulator on a pty mapped as a COM
// port: the version resource, the reader session, LEDs, an APDU, M1 blocks,
// the trace's version line, card tuning re-read on a changed file, unloading
// with a reader still open and two readers at once.
#include <windows.h>
// After windows.h, which it needs.

#include <cstring>

#include "dll_case.h"
#include "harness.h"
#include "sim_control.h"
#include "win_checks.h"
#include "win_lane.h"

namespace {

using tollrdr::testsupport::WinLane;
using wintest::DllCase;
using wintest::SimControl;

constexpr const char* kDll = "tollrdr_m1.dll";
// The cases also spell this port out as "COM3", so the two must change together.
constexpr int kPort = 3;
constexpr int kWaitMs = 3000;

TEST_CASE(version_resource_and_version_text) {
    DllCase dll(kDll, "m1_version");
    REQUIRE(dll.load());
    // The resource is read from the case's copy on disk, while JT_GetVersion below answers from
    // the loaded module; the two must carry the same number.
    const wintest::FileVersion v = wintest::readFileVersion(dll.path(kDll));
    CHECK_EQ(v.fileVersion, std::string("4.0.0.3"));
    CHECK_EQ(v.fixed, std::string("4.0.0.3"));
    CHECK(!v.description.empty());
    char text[64] = {};
    // A missing export leaves a null pointer, so the case stops here instead of calling through
    // it.
    REQUIRE(dll.api().JT_GetVersion);
    CHECK_EQ(dll.api().JT_GetVersion(text, sizeof text), 0);
    CHECK_EQ(std::string(text), std::string("DLL_KMT_V4.0.0.3"));
}

TEST_CASE(open_and_close_reader) {
    SimControl sim;
    REQUIRE(sim.start(kPort));
    DllCase dll(kDll, "m1_open_close");
    REQUIRE(dll.load());
    const auto& api = dll.api();
    const int h = api.JT_OpenReader(0, const_cast<char*>("COM3"));
    CHECK_EQ(h, 1);
    CHECK_EQ(api.JT_GetLastError(h), 0);
    CHECK_EQ(api.JT_CloseReader(h), 0);
    // Waiting until after the close collects both records in one go: the first belongs to the
    // open, the second to the close.
    const auto recs = sim.waitRecords(kPort, 2, kWaitMs);
    REQUIRE(recs.size() == 2);
    CHECK_EQ(recs[0], std::string("010000000000"));
    CHECK_EQ(recs[1], std::string("08"));
    // The handle that gave 0 while it was open gives -1000 once it is closed.
    CHECK_EQ(api.JT_GetLastError(h), -1000);
}

TEST_CASE(port_that_cannot_be_opened_is_occupied) {
    DllCase dll(kDll, "m1_no_port");
    REQUIRE(dll.load());
    // Told apart from a silent reader (-2000) by the port handle.
    CHECK_EQ(dll.api().JT_OpenReader(0, const_cast<char*>("COM98")), -1001);
}

TEST_CASE(leds_reach_the_reader) {
    WinLane lane(kDll, "m1_leds");
    auto& sim = lane.sim;
    REQUIRE(lane.open(kPort));
    const auto& api = lane.api();
    const int h = lane.handle;
    // Drops what opening the reader sent, so that recs[0] below is the first record of the call
    // under test. The other cases clear for the same reason.
    sim.clear(kPort);
    CHECK_EQ(api.JT_LEDDisplay(h, 1, 2, 3), 0);
    const auto recs = sim.waitRecords(kPort, 2, kWaitMs);
    REQUIRE(recs.size() == 2);
    CHECK_EQ(recs[0], std::string("050405"));
    CHECK_EQ(recs[1], std::string("040301"));
    // Asks the simulator for its resulting state, which checks the effect as well as the records
    // sent.
    CHECK_EQ(sim.send("leds 3"), std::string("OK 1 0 2"));
    // A first light value of 0 is refused with -1003, and the handle remembers that code for
    // JT_GetLastError.
    CHECK_EQ(api.JT_LEDDisplay(h, 0, 1, 1), -1003);
    CHECK_EQ(api.JT_GetLastError(h), -1003);
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

TEST_CASE(apdu_to_the_processor_card) {
    WinLane lane(kDll, "m1_apdu");
    auto& sim = lane.sim;
    REQUIRE(lane.open(kPort, "cpu"));
    const auto& api = lane.api();
    const int h = lane.handle;
    sim.clear(kPort);
    unsigned char reply[600] = {};
    // The length comes back in characters of hex text, not in bytes: a bare 9000 status would
    // count as 4. The zeroed buffer keeps the text terminated for the std::string below.
    int len = 0;
    char command[] = "00A40000023F00";
    // 14 is the number of hex digits, which make 7 bytes; the record expected below has 07 just
    // before those bytes.
    CHECK_EQ(api.JT_CPUCommand(h, command, 14, reply, &len), 0);
    const std::string text(reinterpret_cast<char*>(reply));
    CHECK_EQ(static_cast<int>(text.size()), len);
    CHECK(len >= 4 && text.substr(text.size() - 4) == "9000");
    const auto recs = sim.waitRecords(kPort, 1, kWaitMs);
    REQUIRE(recs.size() == 1);
    CHECK_EQ(recs[0], std::string("A500000700A40000023F00"));
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

TEST_CASE(m1_block_write_then_read) {
    WinLane lane(kDll, "m1_blocks");
    auto& sim = lane.sim;
    REQUIRE(lane.open(kPort, "m1"));
    const auto& api = lane.api();
    const int h = lane.handle;
    int place = 0;
    // Eight characters of serial text and the terminator.
    char serial[9] = {};
    CHECK_EQ(api.JT_OpenCard(h, &place, serial), 1);
    CHECK_EQ(std::string(serial), std::string("12345678"));
    // The key has to be loaded first, because the write record expected below carries it between
    // the block number 04 and the data.
    CHECK_EQ(api.JT_LoadKey(h, 0, 1, const_cast<char*>("FFFFFFFFFFFF")), 0);
    sim.clear(kPort);
    char data[] = "00112233445566778899AABBCCDDEEFF";
    CHECK_EQ(api.JT_WriteBlock(h, 0, 4, data), 0);
    auto recs = sim.waitRecords(kPort, 1, kWaitMs);
    REQUIRE(recs.size() == 1);
    CHECK_EQ(recs[0], std::string("9204FFFFFFFFFFFF00") + data);
    // Compares the block the simulator holds, so the write is proved without relying on the DLL's
    // own read.
    CHECK_EQ(sim.send("m1block 3 4"), std::string("OK ") + data);
    // 16 bytes as 32 hex digits, plus the terminator.
    char back[33] = {};
    CHECK_EQ(api.JT_ReadBlock(h, 0, 4, back), 0);
    CHECK_EQ(std::string(back), std::string(data));
    // A wrong key is the card's refusal, not a success.
    CHECK_EQ(api.JT_LoadKey(h, 0, 1, const_cast<char*>("A0A1A2A3A4A5")), 0);
    // Loading the other key returned 0, so the mismatch shows only when a block is used.
    CHECK_EQ(api.JT_ReadBlock(h, 0, 4, back), -2000);
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

// No INI file is written, so the library's defaults apply; the single JT_CloseCard call must then
// send both records, in this order.
TEST_CASE(close_card_resets_rf_by_default) {
    WinLane lane(kDll, "m1_close_card");
    auto& sim = lane.sim;
    REQUIRE(lane.open(kPort, "m1"));
    const auto& api = lane.api();
    const int h = lane.handle;
    sim.clear(kPort);
    CHECK_EQ(api.JT_CloseCard(h), 0);
    const auto recs = sim.waitRecords(kPort, 2, kWaitMs);
    REQUIRE(recs.size() == 2);
    CHECK_EQ(recs[0], std::string("18"));
    CHECK_EQ(recs[1], std::string("61"));
    CHECK_EQ(api.JT_CloseReader(h), 0);
}

TEST_CASE(trace_has_the_version_line) {
    WinLane lane(kDll, "m1_trace");
    auto& dll = lane.dll;
    // Written before the reader is opened, since the library reads its configuration only once, at
    // load.
    dll.writeFile("TOLVCOMM.INI", wintest::ini({"[LOGGING]", "LogToFileOn=yes",
                                                "LogFileName=trace.txt", "LogLevel=1"}));
    REQUIRE(lane.open(kPort));
    const auto& api = lane.api();
    const int h = lane.handle;
    CHECK_EQ(api.JT_CloseReader(h), 0);
    // The DLL is still loaded here, so the "Trace To File is OFF" message checked below cannot
    // come from the unload.
    const auto messages = wintest::traceMessages(dll.readFile("trace.txt"));
    const wintest::FileVersion v = wintest::readFileVersion(dll.path(kDll));
    // The file version stays the variant's own; the release and the build
    // follow, from ProductVersion.
    CHECK_EQ(v.productVersion.rfind("4.0.0.4 build ", 0), 0u);
    // The check above fixes the prefix at position 0; this one requires some build text after it.
    CHECK(v.productVersion.size() > std::string("4.0.0.4 build ").size());
    const std::string versionLine =
        v.description + " Version: 4.0.0.3 (release " + v.productVersion + ")";
    // The size stands for "not found". The REQUIRE after the loop then fails, as it also does when
    // the opening message is the last line, so the index below stays in range.
    size_t opened = messages.size();
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i] == "Logfile:trace.txt Opened For Trace") {
            opened = i;
            break;
        }
    }
    REQUIRE(opened + 1 < messages.size());
    CHECK_EQ(messages[opened + 1], versionLine);
    CHECK(wintest::contains(messages, "Handle 1 : JT_OpenReader COM3"));
    CHECK(wintest::contains(messages, "Trace To File is OFF"));
}

TEST_CASE(card_tuning_is_read_again_when_the_file_changes) {
    WinLane lane(kDll, "m1_tuning");
    auto& sim = lane.sim;
    auto& dll = lane.dll;
    // The lower-case reqa is deliberate input: the key must count whatever its case, as the
    // expected record shows.
    dll.writeFile("CardTune.ini", wintest::ini({"[CARDTIMING]", "reqa=100", "SELA=200"}));
    REQUIRE(lane.open(kPort));
    const auto& api = lane.api();
    int h = lane.handle;
    auto recs = sim.waitRecords(kPort, 2, kWaitMs);
    REQUIRE(recs.size() >= 2);
    // The values stand low byte first: 100 is 0x64 and appears as 6400, 200 is 0xC8 and appears as
    // C800. The second byte, 0B, equals the 11 bytes that follow it.
    CHECK_EQ(recs[1], std::string("9C0B99DF016400DF02C80036BE"));
    CHECK_EQ(api.JT_CloseReader(h), 0);

    // A new content with a new last-write time counts at the next open.
    dll.writeFile("CardTune.ini", wintest::ini({"[CARDTIMING]", "REQA=100"}));
    // Gives the file a later time explicitly, as two writes close together could otherwise share
    // one time stamp.
    wintest::touchLater(dll.path("CardTune.ini"));
    sim.clear(kPort);
    h = api.JT_OpenReader(0, const_cast<char*>("COM3"));
    REQUIRE(h > 0);
    recs = sim.waitRecords(kPort, 2, kWaitMs);
    REQUIRE(recs.size() >= 2);
    // With SELA gone the length byte drops from 0B to 07, which makes 2 + 7 = 9 bytes or 18 hex
    // digits. The last two bytes are covered by the size check alone.
    CHECK_EQ(recs[1].substr(0, 14), std::string("9C0799DF016400"));
    CHECK_EQ(recs[1].size(), static_cast<size_t>(18));
    CHECK_EQ(api.JT_CloseReader(h), 0);

    // Gone: nothing is sent.
    DeleteFileA(dll.path("CardTune.ini").c_str());
    sim.clear(kPort);
    h = api.JT_OpenReader(0, const_cast<char*>("COM3"));
    REQUIRE(h > 0);
    // Closing before waiting makes the list complete: a tuning record would stand between the open
    // and the close.
    CHECK_EQ(api.JT_CloseReader(h), 0);
    recs = sim.waitRecords(kPort, 2, kWaitMs);
    REQUIRE(recs.size() == 2);
    CHECK_EQ(recs[0], std::string("010000000000"));
    CHECK_EQ(recs[1], std::string("08"));
}

TEST_CASE(unload_with_a_reader_still_open) {
    SimControl sim;
    REQUIRE(sim.start(kPort));
    // Counted after the simulator has started and before the DLL loads, so the difference is what
    // the DLL adds.
    const int before = wintest::threadCount();
    {
        DllCase dll(kDll, "m1_unload_open");
        REQUIRE(dll.load());
        REQUIRE(dll.api().JT_OpenReader(0, const_cast<char*>("COM3")) > 0);
        const DWORD start = GetTickCount();
        dll.unload();  // FreeLibrary with the link and its threads running
        CHECK(GetTickCount() - start < 3000);
    }
    // Nothing of the link is left: its threads end and the port opens
    // again, exclusively.
    CHECK(wintest::threadsDropTo(before, kWaitMs));
    // Share mode 0 makes this open fail while another handle to the port exists, so success shows
    // that the unload released it.
    HANDLE port = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    CHECK(port != INVALID_HANDLE_VALUE);
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
}

// A lane program that unloads the library with a reader open and loads it
// again in the same process (its reader module restarted) opens and drives
// the reader again: the first load's threads are gone and left nothing
// behind that the loader trips over.
TEST_CASE(load_again_after_an_unload_with_a_reader_open) {
    SimControl sim;
    REQUIRE(sim.start(kPort));
    DllCase dll(kDll, "m1_load_again");
    for (int round = 1; round <= 3; ++round) {
        REQUIRE(dll.load());
        // Taken anew in each round, after load() has bound the pointers; unload() empties the same
        // table.
        const auto& api = dll.api();
        // Handle 1 is expected in all three rounds, because each load starts with a fresh handle
        // table.
        CHECK_EQ(api.JT_OpenReader(0, const_cast<char*>("COM3")), 1);
        sim.clear(kPort);
        CHECK_EQ(api.JT_LEDDisplay(1, 1, 5, 5), 0);
        const auto recs = sim.waitRecords(kPort, 1, kWaitMs);
        REQUIRE(recs.size() == 1);
        CHECK_EQ(recs[0], std::string("040101"));
        // No JT_CloseReader comes first: leaving the reader open is the point of the case.
        dll.unload();
    }
}

TEST_CASE(two_readers_at_once) {
    SimControl sim;
    REQUIRE(sim.start(3));
    REQUIRE(sim.start(4));
    DllCase dll(kDll, "m1_two_readers");
    REQUIRE(dll.load());
    const auto& api = dll.api();
    // Both readers come from one loaded module, so their handles must differ: 1 for the first and
    // 2 for the second.
    const int a = api.JT_OpenReader(0, const_cast<char*>("COM3"));
    const int b = api.JT_OpenReader(0, const_cast<char*>("COM4"));
    CHECK_EQ(a, 1);
    CHECK_EQ(b, 2);
    sim.clear(3);
    sim.clear(4);
    // Different light values go to the two handles, so a record that reached the wrong port would
    // not match.
    CHECK_EQ(api.JT_LEDDisplay(a, 1, 5, 5), 0);
    CHECK_EQ(api.JT_LEDDisplay(b, 5, 1, 5), 0);
    auto ra = sim.waitRecords(3, 1, kWaitMs);
    auto rb = sim.waitRecords(4, 1, kWaitMs);
    REQUIRE(ra.size() == 1 && rb.size() == 1);
    CHECK_EQ(ra[0], std::string("040101"));
    CHECK_EQ(rb[0], std::string("040202"));
    // Closed in the reverse order of opening, so the first reader must still close properly after
    // the second has gone.
    CHECK_EQ(api.JT_CloseReader(b), 0);
    CHECK_EQ(api.JT_CloseReader(a), 0);
    sim.stop(4);
}

}  // namespace

// The TEST_CASE registrars above are built before main() starts, so the list is already filled
// here.
int main(int argc, char** argv) { return wintest::runAll(argc, argv); }

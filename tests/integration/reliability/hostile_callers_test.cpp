// Careless and hostile callers: every export called with a handle that was
// never opened or is already closed, closing twice or with absurd numbers,
// and a handle closed by one thread while another thread is inside a call
// on it. Nothing may reach the reader, be traced, crash or be left running;
// the call in flight keeps its link alive until it returns (the registry
// hands each call its own reference), which the sanitizer stage checks.
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "lane_harness.h"
#include "process_probe.h"
#include "tollrdr_sim/m1_card.h"

namespace tollrdr::itest {
namespace {

constexpr int kNeverOpened = 9;
constexpr char kKeys[] =
    "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF\n"
    "ROOTKEY=0123456789ABCDEFFEDCBA9876543210\n";

// One export called on a handle; the result a handle that is not open must
// give in each variant.
struct ExportRow {
    const char* name;
    std::function<int(const Api&, int)> call;
    int m1;
    int cpc;
};

// Scratch buffers large enough for every export.
struct Scratch {
    char text[64];
    unsigned char bytes[1024];
    unsigned char reply[TOLLRDR_REPLY_TEXT_SIZE];
    int len = 0;
    int status = 7;
    char command[16] = "00A40000023F00";
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

std::vector<ExportRow> exportRows() {
    Scratch& s = scratch();
    auto* b = s.bytes;
    return {
        {"JT_CloseReader", [](const Api& a, int h) { return a.JT_CloseReader(h); }, -1000, -1000},
        {"JT_ReaderVersion",
         [&s](const Api& a, int h) { return a.JT_ReaderVersion(h, s.text, 32, s.text + 32, 32); },
         -1000, -1000},
        {"JT_ResetRF", [](const Api& a, int h) { return a.JT_ResetRF(h); }, -1000, -1000},
        {"JT_SelectRWUnit", [](const Api& a, int h) { return a.JT_SelectRWUnit(h, 1); }, -1000,
         -1000},
        {"JT_SetScanRWUnits", [](const Api& a, int h) { return a.JT_SetScanRWUnits(h, 3); }, -1000,
         -1000},
        {"JT_LEDDisplay", [](const Api& a, int h) { return a.JT_LEDDisplay(h, 1, 3, 2); }, -1000,
         -1000},
        {"JT_AudioControl", [](const Api& a, int h) { return a.JT_AudioControl(h, 2, 0); }, -1000,
         -1000},
        {"JT_OpenCard", [&s](const Api& a, int h) { return a.JT_OpenCard(h, &s.status, s.text); },
         -2000, -2000},
        {"JT_CloseCard", [](const Api& a, int h) { return a.JT_CloseCard(h); }, -1000, -1000},
        {"JT_CPUCommand",
         [&s](const Api& a, int h) { return a.JT_CPUCommand(h, s.command, 14, s.reply, &s.len); },
         -1000, -1000},
        {"JT_SamReset", [](const Api& a, int h) { return a.JT_SamReset(h, 1, 0); }, -1000, -1000},
        {"JT_SamCommand",
         [&s](const Api& a, int h) {
             return a.JT_SamCommand(h, 1, s.command, 14, s.reply, &s.len);
         },
         -1000, -1000},
        {"JT_GetLastError", [](const Api& a, int h) { return a.JT_GetLastError(h); }, -1000, -1000},
        {"JT_SetInitPPS", [](const Api& a, int h) { return a.JT_SetInitPPS(h, nullptr); }, 0, 0},
        {"JT_SetInitTimeOut", [](const Api& a, int h) { return a.JT_SetInitTimeOut(h, nullptr); },
         0, 0},
        // M1 variant. A key for a handle that is not open is simply not kept.
        {"JT_LoadKey",
         [](const Api& a, int h) {
             char key[] = "FFFFFFFFFFFF";
             return a.JT_LoadKey ? a.JT_LoadKey(h, 0, 1, key) : 0;
         },
         0, 0},
        {"JT_ReadBlock",
         [&s](const Api& a, int h) { return a.JT_ReadBlock ? a.JT_ReadBlock(h, 0, 4, s.text) : 0; },
         -1000, 0},
        {"JT_WriteBlock",
         [](const Api& a, int h) {
             char data[] = "00112233445566778899AABBCCDDEEFF";
             return a.JT_WriteBlock ? a.JT_WriteBlock(h, 0, 4, data) : 0;
         },
         -1000, 0},
        // CPC variant.
        {"JT_ReadFile",
         [b](const Api& a, int h) {
             return a.JT_ReadFile ? a.JT_ReadFile(h, 0xEF01, 0, 0, 2, b) : 0;
         },
         0, -1000},
        {"JT_WriteFile",
         [b](const Api& a, int h) {
             return a.JT_WriteFile ? a.JT_WriteFile(h, 0xEF01, 0, 0, 2, b) : 0;
         },
         0, -1000},
        {"ReadCardFile",
         [b](const Api& a, int h) {
             unsigned char maid[2] = {0x01, 0xEF};
             unsigned char count = 0;
             return a.ReadCardFile ? a.ReadCardFile(h, 0, maid, 0, 1, &count, b) : 0;
         },
         0, -1000},
        {"WriteCardFile",
         [b](const Api& a, int h) {
             unsigned char maid[2] = {0x01, 0xEF};
             unsigned char count = 0;
             return a.WriteCardFile ? a.WriteCardFile(h, 0, maid, 0, b, 1, &count) : 0;
         },
         0, -1000},
        {"SelectMF", [](const Api& a, int h) { return a.SelectMF ? a.SelectMF(h) : 0; }, 0, -1000},
        {"SelectDF", [](const Api& a, int h) { return a.SelectDF ? a.SelectDF(h) : 0; }, 0, -1000},
        {"read_cpc_mf",
         [b](const Api& a, int h) {
             return a.read_cpc_mf
                        ? a.read_cpc_mf(h, b, b + 8, b + 16, b + 17, b + 21, b + 25, b + 26)
                        : 0;
         },
         0, -1000},
        {"cpc_switchrs",
         [](const Api& a, int h) { return a.cpc_switchrs ? a.cpc_switchrs(h, 1) : 0; }, 0, -1000},
        {"read_cpc_exfile",
         [b](const Api& a, int h) {
             return a.read_cpc_exfile ? a.read_cpc_exfile(h, 0, b, 64) : 0;
         },
         0, -1000},
        {"write_cpc_exfile",
         [b](const Api& a, int h) {
             return a.write_cpc_exfile ? a.write_cpc_exfile(h, 0, b, 16) : 0;
         },
         0, -1000},
        {"read_cpc_tracefile",
         [b](const Api& a, int h) {
             return a.read_cpc_tracefile ? a.read_cpc_tracefile(h, 0, b, 200) : 0;
         },
         0, -1000},
        {"write_cpc_tracefile",
         [b](const Api& a, int h) {
             return a.write_cpc_tracefile ? a.write_cpc_tracefile(h, 0, b, 16) : 0;
         },
         0, -1000},
        {"read_cpc_ef03",
         [b](const Api& a, int h) { return a.read_cpc_ef03 ? a.read_cpc_ef03(h, 0, b, 8) : 0; }, 0,
         -1000},
        {"write_cpc_ef03",
         [b](const Api& a, int h) { return a.write_cpc_ef03 ? a.write_cpc_ef03(h, 0, b, 8) : 0; },
         0, -1000},
        {"read_cpc_feeinfo",
         [b](const Api& a, int h) {
             return a.read_cpc_feeinfo ? a.read_cpc_feeinfo(h, 0, b, 8) : 0;
         },
         0, -1000},
        {"write_cpc_feeinfo",
         [b](const Api& a, int h) {
             return a.write_cpc_feeinfo ? a.write_cpc_feeinfo(h, 0, b, 8) : 0;
         },
         0, -1000},
        {"set_cpc_clear",
         [](const Api& a, int h) { return a.set_cpc_clear ? a.set_cpc_clear(h) : 0; }, 0, -1000},
        {"psamStartUp", [](const Api& a, int h) { return a.psamStartUp ? a.psamStartUp(h) : 0; }, 0,
         -1000},
        {"card_extend_auth",
         [](const Api& a, int h) { return a.card_extend_auth ? a.card_extend_auth(h) : 0; }, 0,
         -1000},
        {"card_extend_auth2",
         [](const Api& a, int h) { return a.card_extend_auth2 ? a.card_extend_auth2(h) : 0; }, 0,
         -1000},
    };
}

enum class Stale { NeverOpened, Closed };

class NotOpenHandle : public ::testing::TestWithParam<std::tuple<Variant, Stale>> {
protected:
    void SetUp() override {
        LaneConfig config;
        config.variant = std::get<0>(GetParam());
        lane_ = std::make_unique<Lane>(config);
        lane_->writeFile("cpckeys.ini", kKeys);
        ASSERT_EQ(::chmod((lane_->dir() + "cpckeys.ini").c_str(), 0600), 0);
    }
    void TearDown() override { lane_.reset(); }
    std::unique_ptr<Lane> lane_;
};

TEST_P(NotOpenHandle, EveryExportTurnsItAwayWithoutTouchingTheReader) {
    Lane& lane = *lane_;
    const bool cpc = lane.isCpc();
    int h = kNeverOpened;
    if (std::get<1>(GetParam()) == Stale::Closed) {
        h = lane.openReader();
        ASSERT_EQ(lane->JT_CloseReader(h), 0);
    }
    lane.clearRecords();
    const size_t traceBefore = lane.traceLines().size();

    for (const ExportRow& row : exportRows()) {
        std::memset(scratch().text, 'Z', sizeof scratch().text);
        EXPECT_EQ(row.call(lane.api(), h), cpc ? row.cpc : row.m1) << row.name;
        if (std::string(row.name) == "JT_ReadBlock") {
            EXPECT_EQ(scratch().text[0], 'Z') << "output written for a handle that is not open";
        }
    }
    int status = 7;
    EXPECT_EQ(lane->JT_GetStatus(h, &status), 0);
    EXPECT_EQ(status, cpc ? 0 : -1000);

    EXPECT_TRUE(lane.records().empty()) << hex(lane.records().front());
    // A handle that is not open has no trace to write into.
    EXPECT_EQ(lane.traceLines().size(), traceBefore);
}

std::string staleName(const ::testing::TestParamInfo<std::tuple<Variant, Stale>>& info) {
    return std::string(variantName(std::get<0>(info.param))) +
           (std::get<1>(info.param) == Stale::Closed ? "Closed" : "NeverOpened");
}

INSTANTIATE_TEST_SUITE_P(Lane, NotOpenHandle,
                         ::testing::Combine(kAllVariants,
                                            ::testing::Values(Stale::NeverOpened, Stale::Closed)),
                         staleName);

class CarelessCloser : public VariantLaneTest {};

TEST_P(CarelessCloser, ClosingTwiceOrAnAbsurdNumberIsRefused) {
    Lane& lane = start();
    const int h = lane.openReader();
    EXPECT_EQ(lane->JT_CloseReader(h), 0);
    EXPECT_EQ(lane->JT_CloseReader(h), -1000);
    for (int absurd : {0, -1, -1000, INT_MIN, INT_MAX}) {
        EXPECT_EQ(lane->JT_CloseReader(absurd), -1000) << absurd;
    }
    // The number is handed out again, and works.
    EXPECT_EQ(lane.open(), h);
    EXPECT_EQ(lane->JT_ResetRF(h), 0);
}

// A reader that answers each request only after a pause, so a call is
// certainly in flight when another thread closes its handle. The close
// cannot tell a slow reader from one that stopped answering: the call in
// flight ends at once with its failure code, the close request follows it
// on the line, and the late answer to the call is not taken for the close's.
TEST_P(CarelessCloser, CloseEndsTheExchangeInFlightThenEndsTheHandle) {
    Lane& lane = start();
    const int threadsBefore = threadCount();
    const int h = lane.openReader();
    lane.sim().setResponseDelay(300ms);

    std::pair<int, std::string> result;
    {
        auto version = std::async(std::launch::async, [&] {
            char id[40] = {};
            char api[20] = {};
            const int rc = lane->JT_ReaderVersion(h, id, sizeof id, api, sizeof api);
            return std::make_pair(rc, std::string(id));
        });
        ASSERT_EQ(lane.waitForRecords(1).size(), 1u);  // the version request is out
        EXPECT_EQ(lane->JT_CloseReader(h), 0);
        result = version.get();
    }  // the calling thread has ended
    const auto& [rc, id] = result;
    EXPECT_EQ(rc, -2000);
    EXPECT_EQ(id, "") << "output written by a call that failed";
    EXPECT_EQ(lane.records(), (std::vector<Bytes>{bytes("02"), bytes("08")}));
    EXPECT_EQ(lane->JT_GetLastError(h), -1000);
    EXPECT_EQ(threadCountSettled(threadsBefore), threadsBefore)
        << "a link thread outlived its handle";
}

// A call queued behind the close request gets the line after it, and its
// request is out when the link closes: it ends at once with "not connected"
// instead of waiting out its 3 s (and holding every call behind it).
TEST_P(CarelessCloser, CallWhoseRequestIsOutWhenTheLinkClosesEndsAtOnce) {
    Lane& lane = start();
    const int h = lane.openReader();
    lane.sim().setResponseDelay(200ms);
    lane.sim().setHandler([](const Bytes& request) -> std::optional<Bytes> {
        if (request[0] == 0x02) return Bytes{};  // the version request gets no answer
        return std::nullopt;
    });
    auto closing = std::async(std::launch::async, [&] { return lane->JT_CloseReader(h); });
    ASSERT_EQ(lane.waitForRecords(1).size(), 1u);  // the close request is out
    auto version = std::async(std::launch::async, [&] {
        char id[40] = {};
        char api[20] = {};
        return lane->JT_ReaderVersion(h, id, sizeof id, api, sizeof api);
    });
    EXPECT_EQ(closing.get(), 0);
    ASSERT_EQ(version.wait_for(1500ms), std::future_status::ready)
        << "the call waited out its time-out on a closed link";
    EXPECT_EQ(version.get(), -2000);
}

INSTANTIATE_TEST_SUITE_P(Lane, CarelessCloser, kAllVariants, variantParamName);

// A call of several exchanges (block reads repeated while the card answers
// "retry") loses its handle half way: whatever exchange comes next finds the
// handle gone (-1000) or the link closed (253), or the call had finished.
class CarelessM1Closer : public LaneTest {};

TEST_F(CarelessM1Closer, HandleClosedBetweenTheExchangesOfOneCall) {
    LaneConfig config;
    config.variant = Variant::M1;
    config.extraIni = "[ADDVALUES]\nM1READBLKRETRY=50\n";
    Lane& lane = start(config);
    auto card = std::make_shared<sim::M1Card>();
    lane.model().insertCard(card);
    const int threadsBefore = threadCount();
    const int h = lane.openReader();
    card->answerRetryable(1000);
    lane.sim().setResponseDelay(20ms);

    int rc = 0;
    {
        auto read = std::async(std::launch::async, [&] {
            char block[33] = {};
            return lane->JT_ReadBlock(h, 0, 4, block);
        });
        ASSERT_EQ(lane.waitForRecords(2).size(), 2u);  // the call is repeating its request
        EXPECT_EQ(lane->JT_CloseReader(h), 0);
        rc = read.get();
    }  // the calling thread has ended
    EXPECT_TRUE(rc == -1000 || rc == -2000) << rc;
    EXPECT_EQ(lane->JT_GetLastError(h), -1000);
    EXPECT_EQ(threadCountSettled(threadsBefore), threadsBefore)
        << "a link thread outlived its handle";
}

}  // namespace
}  // namespace tollrdr::itest

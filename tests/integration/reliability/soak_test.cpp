// Soak over a faulty line: many exchanges of mixed calls while the line
// drops 2% of the frames, flips one bit in 1% of them and puts noise bytes
// between frames, in both directions, with a fixed seed. Every result is
// checked against the simulator's ground truth (the card's memory and files,
// the reader's LEDs and unit, its identification): a call either succeeds
// with exactly the right data or fails with a link code (-2000 and 252 or 253
// as last error; the CPC card functions return 252 or 253 themselves). None
// may succeed with wrong data or fail any other way. When the faults stop,
// the next call succeeds within a second.
//
// The figures are printed: calls, successes, failures by code, wrong
// results, longest call. TOLLRDR_SOAK_SECONDS sets the time per variant
// (default 12 s).
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "hex_text.h"
#include "lane_harness.h"
#include "tollrdr_sim/cpc_card.h"
#include "tollrdr_sim/m1_card.h"

namespace tollrdr::itest {
namespace {

using Clock = std::chrono::steady_clock;

// The line seed fixes the faults and the call seed fixes the card contents and the choice of
// calls. The soak ends by the clock, so two runs with the same seeds can still differ in how many
// calls they make.
constexpr uint64_t kLineSeed = 20261222;
constexpr unsigned kCallSeed = 7;
constexpr double kDropRate = 0.02;
constexpr double kFlipRate = 0.01;
constexpr double kNoiseRate = 0.05;
constexpr uint16_t kTraceFile = sim::CpcCard::kTraceFile;
// The ranges drawn in readTrace and writeTrace are chosen to stay inside this size; shrinking it
// means shrinking them too.
constexpr size_t kTraceFileSize = 512;

// Fractions count, so "0.5" gives 500 ms. Text that is not a number makes atof return 0: the loop
// then makes no call and the closing check on the successes fails, so a mistyped value does not
// pass as a finished soak.
std::chrono::milliseconds soakTime() {
    const char* text = std::getenv("TOLLRDR_SOAK_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 12.0;
    return std::chrono::milliseconds(static_cast<int>(seconds * 1000));
}

sim::LineSettings faultyLine() {
    sim::LineSettings line;
    line.seed = kLineSeed;
    // Iterating over pointers lets the loop change the two directions inside `line` itself; a list
    // of the LineDirection values would only change copies.
    for (sim::LineDirection* dir : {&line.toReader, &line.toHost}) {
        dir->dropFrameRate = kDropRate;
        dir->frameBitFlipRate = kFlipRate;
        dir->noiseRate = kNoiseRate;
        dir->maxNoiseBytes = 4;
    }
    return line;
}

// What one call came to.
enum class Outcome { Success, LinkFailure, WrongData, OtherFailure };

// Running totals of one soak. Each call lands in exactly one of successes, failuresByCode, wrong
// or other, so these add up to `calls`.
struct Figures {
    int calls = 0;
    int successes = 0;
    std::map<int, int> failuresByCode;  // the link code behind each failure
    int wrong = 0;
    int other = 0;
    // Holds at most five texts, for wrong results and other failures only. It therefore has an
    // entry whenever `wrong` or `other` is above zero, which the test's failure messages rely on.
    std::vector<std::string> firstProblems;
    std::chrono::milliseconds longest{0};
    std::string longestCall;

    // `code` matters only for the two kinds of failure and `detail` only for wrong data. A link
    // failure is an accepted result, so it is counted by its code and leaves no problem text.
    void add(const char* name, Outcome outcome, int code, std::chrono::milliseconds took,
             std::string detail) {
        if (outcome == Outcome::OtherFailure) detail = "failed with " + std::to_string(code);
        ++calls;
        // Strictly longer, so the first of several equally long calls keeps its name. Times are
        // cut to whole milliseconds; if each call takes less than one, the name stays empty.
        if (took > longest) {
            longest = took;
            longestCall = name;
        }
        // The accepted outcomes return from inside the switch; the other two break out of it to
        // reach the line that records the problem.
        switch (outcome) {
            case Outcome::Success:
                ++successes;
                return;
            case Outcome::LinkFailure:
                ++failuresByCode[code];
                return;
            case Outcome::WrongData:
                ++wrong;
                break;
            case Outcome::OtherFailure:
                ++other;
                break;
        }
        if (firstProblems.size() < 5) firstProblems.push_back(std::string(name) + ": " + detail);
    }

    void print(const char* variant) const {
        std::printf("soak (%s): %d calls, %d succeeded, failed:", variant, calls, successes);
        if (failuresByCode.empty()) std::printf(" none");
        for (const auto& [code, n] : failuresByCode) std::printf(" %d x link code %d", n, code);
        std::printf("; wrong results %d, other failures %d; longest call %lld ms (%s)\n", wrong,
                    other, static_cast<long long>(longest.count()), longestCall.c_str());
    }
};

using testsupport::hexText;

// Each call method draws its arguments from rng_, makes one library call and compares the result
// with the simulator's own state. It returns the Outcome, with the failure code in `code` and an
// explanation of wrong data in `detail`. Just one of m1_ and cpc_ is set, according to the
// variant.
class Soak : public VariantLaneTest {
protected:
    // A JT_ function's failure: -2000 with a link code as the last error.
    Outcome interfaceFailure(int rc, int h, int& code) {
        // Asked before any other call is made on the handle, so that the error belongs to the call
        // that just failed. Both conditions must hold for a link failure: -2000 with last error 4
        // is an OtherFailure, reported with the code -2000.
        code = lane().api().JT_GetLastError(h);
        if (rc == -2000 && (code == 252 || code == 253)) return Outcome::LinkFailure;
        code = rc;
        return Outcome::OtherFailure;
    }
    // A CPC card function's failure: the link code itself.
    static Outcome cardFailure(int rc, int& code) {
        code = rc;
        return rc == 252 || rc == 253 ? Outcome::LinkFailure : Outcome::OtherFailure;
    }

    void setUpCards(Lane& lane) {
        if (lane.isCpc()) {
            // All 30 identity bytes are 0x31, the value readMf expects in the fields it checks.
            // Change the fill here and there together.
            cpc_ = std::make_shared<sim::CpcCard>(Bytes(30, 0x31), sim::kSimCpcRootKey);
            Bytes trace(kTraceFileSize);
            // Random contents make data read from the wrong offset very unlikely to match; a
            // uniform fill would hide such a mistake.
            for (size_t i = 0; i < trace.size(); ++i) trace[i] = static_cast<uint8_t>(rng_());
            cpc_->setFile(kTraceFile, trace);
            lane.model().insertCard(cpc_);
        } else {
            m1_ = std::make_shared<sim::M1Card>();
            for (int block : kBlocks) {
                sim::M1Card::Block data;
                for (auto& b : data) b = static_cast<uint8_t>(rng_());
                m1_->setBlock(block, data);
            }
            lane.model().insertCard(m1_);
        }
    }

    // One call, chosen at random, checked against the ground truth.
    void oneCall(int h, Figures& figures) {
        // 0 to 2 are the reader calls shared by both variants. On an M1 lane 3 and 4 read a block
        // and 5 writes one. On a CPC lane 3 reads the master file, 4 reads the trace file and 5
        // writes it, each after its own directory selection.
        const int pick = static_cast<int>(rng_() % 6);
        const auto began = Clock::now();
        int code = 0;
        std::string detail;
        const char* name = "";
        Outcome outcome = Outcome::Success;
        if (pick == 0) {
            name = "JT_ReaderVersion";
            outcome = readerVersion(h, code, detail);
        } else if (pick == 1) {
            name = "JT_LEDDisplay";
            outcome = leds(h, code, detail);
        } else if (pick == 2) {
            name = "JT_SelectRWUnit";
            outcome = selectUnit(h, code, detail);
        } else if (lane().isCpc()) {
            // As a lane reads the card: the identity in the master file, the
            // trace file in the application directory; the selection is a
            // call of its own.
            const bool inApp = pick != 3;
            name = inApp ? "SelectDF" : "SelectMF";
            outcome = selectDirectory(h, inApp, code, detail);
            // Only a successful selection is followed by the file call, because the file functions
            // here do not select a directory themselves. Such a pass adds two calls to the
            // figures, each with its own time. A failed selection adds one, through the common add
            // at the end, and draws no random numbers for the file call, so on a CPC lane the
            // faults also influence which calls follow.
            if (outcome == Outcome::Success) {
                figures.add(name, outcome, code, elapsedSince(began), detail);
                const auto next = Clock::now();
                name = pick == 5 ? "write_cpc_tracefile"
                       : inApp   ? "read_cpc_tracefile"
                                 : "read_cpc_mf";
                outcome = pick == 5 ? writeTrace(h, code, detail)
                          : inApp   ? readTrace(h, code, detail)
                                    : readMf(h, code, detail);
                figures.add(name, outcome, code, elapsedSince(next), detail);
                return;
            }
        } else {
            name = pick == 5 ? "JT_WriteBlock" : "JT_ReadBlock";
            outcome = pick == 5 ? writeBlock(h, code, detail) : readBlock(h, code, detail);
        }
        figures.add(name, outcome, code, elapsedSince(began), detail);
    }

    static std::chrono::milliseconds elapsedSince(Clock::time_point began) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    }

    Outcome selectDirectory(int h, bool app, int& code, std::string& detail) {
        const int rc = app ? lane()->SelectDF(h) : lane()->SelectMF(h);
        if (rc != 0) return cardFailure(rc, code);
        const uint16_t want = app ? sim::CpcCard::kAppDirectory : sim::CpcCard::kMasterFile;
        // The return code alone is not enough: the card must really be in the directory the call
        // reported as selected.
        if (cpc_->currentDirectory() == want) return Outcome::Success;
        detail = "directory " + std::to_string(cpc_->currentDirectory());
        return Outcome::WrongData;
    }

    Outcome readerVersion(int h, int& code, std::string& detail) {
        char id[40] = {};
        char api[20] = {};
        const int rc = lane()->JT_ReaderVersion(h, id, sizeof id, api, sizeof api);
        if (rc != 0) return interfaceFailure(rc, h, code);
        // Both texts must match in full, so a single altered character that got through counts as
        // wrong data.
        if (std::string(id) == "KMT_SIMR_V1.0.0" && std::string(api) == "KMTAPI_V2.0") {
            return Outcome::Success;
        }
        detail = std::string(id) + " / " + api;
        return Outcome::WrongData;
    }

    Outcome leds(int h, int& code, std::string& detail) {
        std::array<unsigned char, 3> value;
        // Gives 1 or 2, which the check below reads as on and off. Every call sets all three LEDs,
        // so whatever an earlier failed call left behind cannot disturb the check.
        for (auto& v : value) v = static_cast<unsigned char>(1 + rng_() % 2);  // on or off
        const int rc = lane()->JT_LEDDisplay(h, value[0], value[1], value[2]);
        if (rc != 0) return interfaceFailure(rc, h, code);
        const sim::Led which[3] = {sim::Led::Red, sim::Led::Green, sim::Led::Blue};
        for (int i = 0; i < 3; ++i) {
            const auto want = value[i] == 1 ? sim::LedState::On : sim::LedState::Off;
            if (lane().model().led(which[i]) != want) {
                detail = "LED " + std::to_string(i) + " not as reported";
                return Outcome::WrongData;
            }
        }
        return Outcome::Success;
    }

    Outcome selectUnit(int h, int& code, std::string& detail) {
        // Units 0 to 3. The model is asked for its unit only after a success, since a failed call
        // may or may not have taken effect.
        const auto unit = static_cast<unsigned char>(rng_() % 4);
        const int rc = lane()->JT_SelectRWUnit(h, unit);
        if (rc != 0) return interfaceFailure(rc, h, code);
        if (lane().model().currentUnit() == unit) return Outcome::Success;
        detail = "unit " + std::to_string(lane().model().currentUnit());
        return Outcome::WrongData;
    }

    Outcome readBlock(int h, int& code, std::string& detail) {
        const int block = kBlocks[rng_() % kBlocks.size()];
        // A block is 16 bytes, hence 32 hex digits and the terminating zero.
        char text[33] = {};
        const int rc = lane()->JT_ReadBlock(h, 0, block, text);
        if (rc != 0) return interfaceFailure(rc, h, code);
        // Taken from the card after the call, not from a copy kept by the test, because an earlier
        // write that reported failure may still have changed the block.
        const auto truth = m1_->block(block);
        if (text == hexText(truth.data(), truth.size())) return Outcome::Success;
        detail = "block " + std::to_string(block) + " read " + text;
        return Outcome::WrongData;
    }

    Outcome writeBlock(int h, int& code, std::string& detail) {
        const int block = kBlocks[rng_() % kBlocks.size()];
        sim::M1Card::Block data;
        for (auto& b : data) b = static_cast<uint8_t>(rng_());
        // A mutable string, as the library function takes a non-const pointer to the digits.
        std::string text = hexText(data.data(), data.size());
        const int rc = lane()->JT_WriteBlock(h, 0, block, text.data());
        // A failed write may or may not have reached the card: the card's
        // memory stays the truth for the reads that follow.
        if (rc != 0) return interfaceFailure(rc, h, code);
        if (m1_->block(block) == data) return Outcome::Success;
        detail = "block " + std::to_string(block) + " not written";
        return Outcome::WrongData;
    }

    // Needs the master file selected, which oneCall has just done. Of the outputs, the issuer, the
    // application number and b16 are compared with the card's 0x31 fill; the others are only
    // received.
    Outcome readMf(int h, int& code, std::string& detail) {
        std::array<uint8_t, 8> issuer{}, app{};
        std::array<uint8_t, 4> b17{}, b21{};
        uint8_t b16 = 0, s0 = 0, s1 = 0;
        const int rc = lane()->read_cpc_mf(h, issuer.data(), app.data(), &b16, b17.data(),
                                           b21.data(), &s0, &s1);
        if (rc != 0) return cardFailure(rc, code);
        const bool right =
            std::all_of(issuer.begin(), issuer.end(), [](uint8_t b) { return b == 0x31; }) &&
            std::all_of(app.begin(), app.end(), [](uint8_t b) { return b == 0x31; }) && b16 == 0x31;
        if (right) return Outcome::Success;
        detail = "identity " + hexText(issuer.data(), issuer.size());
        return Outcome::WrongData;
    }

    Outcome readTrace(int h, int& code, std::string& detail) {
        // Offset at most 255 and length 1 to 200, so a read ends at byte 455 at the latest, within
        // the 512 of the file.
        const int offset = static_cast<int>(rng_() % 256);
        const int length = 1 + static_cast<int>(rng_() % 200);
        std::vector<uint8_t> buf(static_cast<size_t>(length));
        const int rc = lane()->read_cpc_tracefile(h, offset, buf.data(), length);
        if (rc != 0) return cardFailure(rc, code);
        const Bytes truth = cpc_->file(kTraceFile);
        if (std::equal(buf.begin(), buf.end(), truth.begin() + offset)) return Outcome::Success;
        detail = "trace file at " + std::to_string(offset) + " read " + hexText(buf.data(), 8);
        return Outcome::WrongData;
    }

    Outcome writeTrace(int h, int& code, std::string& detail) {
        // Offset at most 383 and length 1 to 128: the furthest write ends at 511, still inside the
        // file, so a refusal for range never mixes with the line's faults.
        const int offset = static_cast<int>(rng_() % 384);
        const int length = 1 + static_cast<int>(rng_() % 128);
        std::vector<uint8_t> data(static_cast<size_t>(length));
        for (auto& b : data) b = static_cast<uint8_t>(rng_());
        const int rc = lane()->write_cpc_tracefile(h, offset, data.data(), length);
        if (rc != 0) return cardFailure(rc, code);
        // As with the M1 blocks, the card's file is the only record of what was written. After a
        // failed write the next read is compared with whatever the card then holds.
        const Bytes truth = cpc_->file(kTraceFile);
        if (std::equal(data.begin(), data.end(), truth.begin() + offset)) return Outcome::Success;
        detail = "trace file at " + std::to_string(offset) + " not written";
        return Outcome::WrongData;
    }

    // With four blocks to a sector, 4 to 6 lie in sector 1 and 8 to 10 in sector 2, the sectors
    // the test loads keys for. Blocks 7 and 11 hold the keys and access bits; random data written
    // there would lock later calls out.
    static constexpr std::array<int, 6> kBlocks = {4, 5, 6, 8, 9, 10};  // no trailers
    // One generator serves both the card contents and the calls, so an added or removed draw
    // shifts everything after it. Each test has its own fixture and starts again from the seed.
    std::mt19937 rng_{kCallSeed};
    std::shared_ptr<sim::M1Card> m1_;
    std::shared_ptr<sim::CpcCard> cpc_;
};

TEST_P(Soak, EveryCallOverAFaultyLineIsRightOrFailsWithALinkCode) {
    LaneConfig config;
    config.logLevel = 1;
    Lane& lane = start(config);
    setUpCards(lane);
    // The reader is opened and the keys are loaded while the line is still clean, so a failure up
    // to here is not the work of the injected faults.
    const int h = lane.openReader();
    if (!lane.isCpc()) {
        char key[] = "FFFFFFFFFFFF";
        for (int sector : {1, 2}) ASSERT_EQ(lane->JT_LoadKey(h, 0, sector, key), 0);
    }
    lane.sim().setCaptureBytes(false);

    lane.sim().setLine(faultyLine());
    Figures figures;
    const auto end = Clock::now() + soakTime();
    // The time is checked only between passes, so the soak can run over by the length of the last
    // one.
    while (Clock::now() < end) {
        oneCall(h, figures);
        // Emptied after every pass so that the simulator's records do not pile up over a long
        // soak.
        lane.clearRecords();
    }

    // The faults stop: the very next call succeeds, and soon.
    lane.sim().setLine(sim::LineSettings{});
    const auto began = Clock::now();
    char id[40] = {};
    char api[20] = {};
    // An EXPECT rather than an ASSERT, so the figures of the soak are still printed when this call
    // fails.
    EXPECT_EQ(lane->JT_ReaderVersion(h, id, sizeof id, api, sizeof api), 0);
    const auto recovery =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    EXPECT_LT(recovery.count(), 1000) << "the first call on a clean line took too long";

    figures.print(variantName(GetParam()));
    std::printf("soak (%s): first call on the clean line took %lld ms\n", variantName(GetParam()),
                static_cast<long long>(recovery.count()));
    // The message is evaluated only when the check fails; `wrong` is then above zero and front()
    // has an entry to return. The same holds for the next check.
    EXPECT_EQ(figures.wrong, 0) << figures.firstProblems.front();
    EXPECT_EQ(figures.other, 0) << figures.firstProblems.front();
    // Guards against a soak that passes only because nearly every call failed with a link code. Of
    // 101 calls at least 51 must succeed, and a soak without calls fails as well, since 0 is not
    // greater than 0.
    EXPECT_GT(figures.successes, figures.calls / 2) << "the line let almost nothing through";
}

INSTANTIATE_TEST_SUITE_P(Lane, Soak, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest

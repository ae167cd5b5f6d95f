// The integration test harness: a lane as lane software sees it.
//
// A Lane owns, for one test, a fresh temporary directory (made the working
// directory), the reader simulator on a pty, the configuration file
// "tolvcomm.ini" (the port "COM1" mapped to the simulator's pty) and
// optionally "cardtune.ini", and one built library (libtollrdr_m1.so or
// libtollrdr_cpc.so) loaded with dlopen() after those files exist, as lane
// software loads it. Its exported functions are resolved by name into typed
// pointers (api()).
//
// The library reads its configuration when it is loaded, so every test runs
// in a process of its own (gtest_discover_tests) and makes one Lane. When the
// Lane ends, readers still open are closed; the library stays mapped until
// the process exits (RTLD_NODELETE), where its unload hook runs.
//
//   TEST_P(MyTest, Beeps) {
//       Lane& lane = start();                 // VariantLaneTest: both variants
//       int h = lane.openReader();            // opening sequence, records cleared
//       EXPECT_EQ(lane->JT_AudioControl(h, 1, 0), 0);
//       EXPECT_EQ(lane.waitForRecords(1), std::vector<Bytes>{bytes("05 08 01")});
//   }
//   INSTANTIATE_TEST_SUITE_P(Lane, MyTest, kAllVariants, variantParamName);
//
// Threads: a Lane is used from the test's thread; the simulator runs its own
// thread and the library its link threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tollrdr.h"
#include "tollrdr_sim/reader_model.h"
#include "tollrdr_sim/simulator.h"

namespace tollrdr::itest {

using sim::Bytes;
using namespace std::chrono_literals;

enum class Variant { M1, Cpc };

// "M1" or "Cpc".
const char* variantName(Variant variant);
// Test parameters print as the variant's name.
inline void PrintTo(Variant variant, std::ostream* os) { *os << variantName(variant); }
// The built shared object of a variant.
std::string libraryPath(Variant variant);

// Every export of tollrdr.h that a Linux build can have, as typed pointers.
// The functions the loaded variant lacks stay null.
// clang-format off
#define TOLLRDR_ITEST_EXPORTS(X) \
    X(JT_OpenReader) X(JT_CloseReader) X(JT_ReaderVersion) X(JT_GetStatus) \
    X(JT_ResetRF) X(JT_SelectRWUnit) X(JT_SetScanRWUnits) X(JT_LEDDisplay) \
    X(JT_AudioControl) X(JT_OpenCard) X(JT_CloseCard) X(JT_CPUCommand) \
    X(JT_SamReset) X(JT_SamCommand) X(JT_GetStatusMsg) X(JT_GetLastError) \
    X(JT_GetVersion) X(JT_SetInitPPS) X(JT_SetInitTimeOut) X(JT_LoadKey) \
    X(JT_ReadBlock) X(JT_WriteBlock) X(JT_ReadFile) X(JT_WriteFile) \
    X(ReadCardFile) X(WriteCardFile) X(SelectMF) X(SelectDF) \
    X(read_cpc_mf) X(cpc_switchrs) X(read_cpc_exfile) X(write_cpc_exfile) \
    X(read_cpc_tracefile) X(write_cpc_tracefile) X(read_cpc_ef03) X(write_cpc_ef03) \
    X(read_cpc_feeinfo) X(write_cpc_feeinfo) X(set_cpc_clear) X(psamStartUp) \
    X(card_extend_auth) X(card_extend_auth2)
// clang-format on

struct Api {
#define TOLLRDR_ITEST_POINTER(name) decltype(&::name) name = nullptr;
    TOLLRDR_ITEST_EXPORTS(TOLLRDR_ITEST_POINTER)
#undef TOLLRDR_ITEST_POINTER
};

// What a Lane writes before it loads the library.
struct LaneConfig {
    Variant variant = Variant::M1;
    // Section [COMMS]: <port>=<simulator pty>:<speed>.
    std::string port = "COM1";
    std::string speed = "115200";
    // Section [LOGGING]: the trace file is switched on when logLevel > 0.
    int logLevel = 1;
    std::string logFile = "trace.log";
    // More of "tolvcomm.ini", appended as written (sections such as [RWUnit],
    // [ADDVALUES], [SECURITY], [SAM_MAPPING], [BAUDS]).
    std::string extraIni;
    // When set, the whole of "tolvcomm.ini" instead of the text above; every
    // "{dev}" in it becomes the simulator's device name (e.g. "pts/7"), and
    // "{dev1}", "{dev2}", ... those of the extra readers.
    std::optional<std::string> iniText;
    // When set, "cardtune.ini" with this content.
    std::optional<std::string> cardTune;
    // More readers, each its own simulator: the ports "COM2", "COM3", ...
    // (at the same speed) in section [COMMS]; sim(1), sim(2), ...
    int extraReaders = 0;
    // When false, the library is not loaded yet: call load() (for instance
    // after putting a card in the field or writing more files).
    bool loadNow = true;
};

class Lane {
public:
    explicit Lane(LaneConfig config = {});
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Loads the library (done by the constructor unless loadNow is false).
    void load();

    Variant variant() const { return config_.variant; }
    bool isCpc() const { return config_.variant == Variant::Cpc; }
    const Api& api() const { return api_; }
    const Api* operator->() const { return &api_; }
    sim::Simulator& sim() { return *sims_.front(); }
    // Reader i: 0 is "COM1", 1 is "COM2", ...
    sim::Simulator& sim(int i) { return *sims_.at(static_cast<size_t>(i)); }
    sim::ReaderModel& model();
    // The temporary directory (also the working directory), with a trailing
    // slash.
    const std::string& dir() const { return dir_; }

    // JT_OpenReader(0, port) as it is: a handle or a negative code.
    int open(const std::string& port = "COM1");
    // Opens the reader, expects a handle (a test failure otherwise) and
    // forgets the records of the opening sequence (of every reader), so that
    // what the test checks next starts at its own requests.
    int openReader(const std::string& port = "COM1");

    // Request records received by the simulator of "COM1" (use sim(i) for
    // the others) since the last clearRecords
    // (the library's exchanges are synchronous: when a JT_ call has returned,
    // all its requests are recorded).
    std::vector<Bytes> records() const;
    void clearRecords();
    // Waits until n records have arrived; a test failure (and what did arrive)
    // when they do not come in time.
    std::vector<Bytes> waitForRecords(size_t n, std::chrono::milliseconds timeout = 3s);

    // The trace file: whole lines without CR LF, or their messages with the
    // time stamp stripped, or only the messages that begin "Handle ".
    std::vector<std::string> traceLines() const;
    std::vector<std::string> traceMessages() const;
    std::vector<std::string> handleMessages() const;
    // Waits until the trace holds the message (lines written by the link's
    // own threads may come a little after a call returns).
    bool waitForTrace(const std::string& message, std::chrono::milliseconds timeout = 2s) const;

    // The GBK text of an interface code (JT_GetStatusMsg with 64 bytes).
    std::string statusText(int code) const;

    // Writes a file into the lane's directory.
    void writeFile(const std::string& name, const std::string& content) const;

private:
    std::string iniText() const;

    LaneConfig config_;
    std::string oldCwd_;
    std::string dir_;
    std::vector<std::unique_ptr<sim::Simulator>> sims_;
    void* library_ = nullptr;
    Api api_;
};

// "01/02/26 10:11:12.345 Handle 1 : JT_ResetRF" -> "Handle 1 : JT_ResetRF".
std::string stripTimeStamp(const std::string& line);
// Hex text to bytes; spaces are ignored ("01 00 0A" or "01000A").
Bytes bytes(const std::string& hex);
// Bytes as "01 00 0A".
std::string hex(const Bytes& data);
// Bytes of a text, without its NUL.
Bytes textBytes(const std::string& text);

// Fixtures. start() makes the test's Lane; it is destroyed after the test.
class LaneTest : public ::testing::Test {
protected:
    Lane& start(LaneConfig config = {});
    Lane& lane() { return *lane_; }
    void TearDown() override { lane_.reset(); }

private:
    std::unique_ptr<Lane> lane_;
};

// Parametrised over the two variants: start() sets config.variant.
class VariantLaneTest : public ::testing::TestWithParam<Variant> {
protected:
    Lane& start(LaneConfig config = {});
    Lane& lane() { return *lane_; }
    bool isCpc() const { return GetParam() == Variant::Cpc; }
    void TearDown() override { lane_.reset(); }

private:
    std::unique_ptr<Lane> lane_;
};

inline const auto kAllVariants = ::testing::Values(Variant::M1, Variant::Cpc);
std::string variantParamName(const ::testing::TestParamInfo<Variant>& info);

}  // namespace tollrdr::itest

// TOLLRDR_CONFIG_DIR through the built libraries: when it names a directory,
// "tolvcomm.ini", "cardtune.ini" and "cpckeys.ini" come from there and only
// from there; empty or unset, the working directory is read as always. The
// variable is set before the library loads, as a lane program sets it.
//
// The lane's working directory always holds a complete configuration of its
// own that is told apart on the wire: it sets a scan group (63 05, 62 00 at
// every open) and tunes only SELA. The named directory maps the same port
// without a scan group and tunes REQA and SELA.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "lane_harness.h"

namespace tollrdr::itest {
namespace {

const Bytes kOpenReader = bytes("01 00 00 00 00 00");
const Bytes kNamedTuning = bytes("9C 0B 99 DF 01 64 00 DF 02 C8 00 36 BE");
// The working directory's record: SELA=200 only (its check bytes follow).
const Bytes kWorkingDirTuningStart = bytes("9C 07 99 DF 02 C8 00");
const std::vector<Bytes> kScanGroup = {bytes("63 05"), bytes("62 00")};

constexpr char kKeyFile[] =
    "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF\n"
    "ROOTKEY=0123456789ABCDEFFEDCBA9876543210\n";

// What the named directory holds.
enum class Files { All, ConfigOnly };

struct Row {
    const char* name;
    // The variable's value: "{dir}" is the named directory's absolute path;
    // nullptr leaves it unset.
    const char* value;
    Files files;
    // What the reader sees at the open, after the open-reader request (and
    // the CPC card-mode request).
    bool workingDirTuning;
    bool namedTuning;
    bool scanGroup;
    // Whether psamStartUp finds a key file and sends its first request.
    bool keyFound;
};

const Row kRows[] = {
    {"Named", "{dir}", Files::All, false, true, false, true},
    {"NamedRelative", "conf", Files::All, false, true, false, true},
    {"NamedWithTrailingSlash", "{dir}/", Files::All, false, true, false, true},
    {"Empty", "", Files::All, true, false, true, true},
    {"Unset", nullptr, Files::All, true, false, true, true},
    // No file is taken from the working directory in place of a missing one.
    // (A directory without tolvcomm.ini leaves the port unmapped, and the
    // library would open the machine's ttyS0: no test does that.)
    {"NamedWithoutTuningOrKeys", "{dir}", Files::ConfigOnly, false, false, false, false},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ConfigDirectory : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override { ::unsetenv("TOLLRDR_CONFIG_DIR"); }
};

std::string replaceDir(std::string text, const std::string& dir) {
    const size_t at = text.find("{dir}");
    if (at != std::string::npos) text.replace(at, 5, dir);
    return text;
}

void writePrivate(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

TEST_P(ConfigDirectory, DecidesWhichFilesAreRead) {
    const Row& row = GetParam();
    LaneConfig config;
    config.variant = Variant::Cpc;
    config.logLevel = 0;
    config.extraIni = "[RWUnit]\nSCAN=1,3\n";
    config.cardTune = "[CARDTIMING]\nSELA=200\n";
    config.loadNow = false;
    Lane lane(config);
    writePrivate(lane.dir() + "cpckeys.ini", kKeyFile);

    const std::string named = lane.dir() + "conf";
    ASSERT_TRUE(std::filesystem::create_directory(named));
    lane.writeFile("conf/tolvcomm.ini", "[COMMS]\nCOM1=" + lane.sim().deviceName() + ":115200\n");
    if (row.files == Files::All) {
        lane.writeFile("conf/cardtune.ini", "[CARDTIMING]\nreqa=100\nSELA=200\n");
        writePrivate(named + "/cpckeys.ini", kKeyFile);
    }
    if (row.value != nullptr) {
        ASSERT_EQ(::setenv("TOLLRDR_CONFIG_DIR", replaceDir(row.value, named).c_str(), 1), 0);
    } else {
        ::unsetenv("TOLLRDR_CONFIG_DIR");
    }
    lane.load();

    const int handle = lane.open();
    ASSERT_GT(handle, 0);
    std::vector<Bytes> seen = lane.records();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], kOpenReader);
    seen.erase(seen.begin(), seen.begin() + 2);  // the open and the card mode

    std::vector<Bytes> expected;
    if (row.namedTuning) expected.push_back(kNamedTuning);
    if (row.workingDirTuning) {
        ASSERT_FALSE(seen.empty());
        ASSERT_GE(seen[0].size(), kWorkingDirTuningStart.size());
        EXPECT_TRUE(std::equal(kWorkingDirTuningStart.begin(), kWorkingDirTuningStart.end(),
                               seen[0].begin()))
            << hex(seen[0]);
        expected.push_back(seen[0]);
    }
    if (row.scanGroup) expected.insert(expected.end(), kScanGroup.begin(), kScanGroup.end());
    EXPECT_EQ(seen, expected);

    lane.clearRecords();
    const int rc = lane->psamStartUp(handle);
    if (row.keyFound) {
        EXPECT_FALSE(lane.records().empty()) << "psamStartUp sent nothing, rc " << rc;
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(lane.records().empty()) << "a key file was read";
    }
    EXPECT_EQ(lane->JT_CloseReader(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConfigDirectory, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The directory is fixed when the library loads: a relative value is taken
// from the working directory of that moment, and the key file, read at every
// call, is still found there after the program has changed directory.
TEST(ConfigDirectoryAtLoad, StaysWhereItWasWhenTheLibraryLoaded) {
    LaneConfig config;
    config.variant = Variant::Cpc;
    config.logLevel = 0;
    config.loadNow = false;
    Lane lane(config);
    ASSERT_TRUE(std::filesystem::create_directory(lane.dir() + "conf"));
    lane.writeFile("conf/tolvcomm.ini", "[COMMS]\nCOM1=" + lane.sim().deviceName() + ":115200\n");
    writePrivate(lane.dir() + "conf/cpckeys.ini", kKeyFile);
    ASSERT_EQ(::setenv("TOLLRDR_CONFIG_DIR", "conf", 1), 0);
    lane.load();
    ::unsetenv("TOLLRDR_CONFIG_DIR");
    ASSERT_EQ(::chdir("/"), 0);

    const int handle = lane.open();
    ASSERT_GT(handle, 0);
    lane.clearRecords();
    lane->psamStartUp(handle);
    EXPECT_FALSE(lane.records().empty()) << "the key file was not found after the chdir";
    EXPECT_EQ(lane->JT_CloseReader(handle), 0);
}

}  // namespace
}  // namespace tollrdr::itest

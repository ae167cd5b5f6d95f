// The card-tuning record: its check value, its layout for the parameters of
// a "cardtune.ini", and the file being read again at every reader open.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "CardTune.h"
#include "platform/config_dir.h"

namespace {

using Bytes = std::vector<BYTE>;

TEST(CardTuneCrc, HasTheKermitCheckValue) {
    const char* check = "123456789";
    EXPECT_EQ(CardTune::Crc16(reinterpret_cast<const BYTE*>(check), 9), 0x2189);
    BYTE empty[2] = {0xAA, 0xAA};
    CardTune::AppendCrc16(empty, 0);
    EXPECT_EQ(empty[0], 0x00);
    EXPECT_EQ(empty[1], 0x00);
}

TEST(CardTuneCrc, IsWrittenLowByteFirst) {
    BYTE buf[11] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
    CardTune::AppendCrc16(buf, 9);
    EXPECT_EQ(buf[9], 0x89);
    EXPECT_EQ(buf[10], 0x21);
}

// A fresh working directory for the file, left again afterwards. It is
// also the only directory searched (as TOLLRDR_CONFIG_DIR makes it), so that
// a machine's /etc/tolv/cardtune.ini never stands in for a missing file.
class CardTuneFile : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "cardtune-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
        ASSERT_EQ(::setenv(os::kConfigDirVariable, dir_.c_str(), 1), 0);
        ASSERT_TRUE(os::captureConfigDirectory());
    }
    void TearDown() override {
        ::unsetenv(os::kConfigDirVariable);
        os::captureConfigDirectory();
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& text) { std::ofstream("cardtune.ini", std::ios::trunc) << text; }
    static Bytes record(CardTune& tune) {
        return Bytes(tune.CardCmdBuf(), tune.CardCmdBuf() + tune.CardCmdLen());
    }

private:
    std::filesystem::path old_;
    std::filesystem::path dir_;
};

struct TuneRow {
    const char* name;
    const char* ini;
    int status;
    Bytes record;  // when status is 2
};

// Rows print as their names.
void PrintTo(const TuneRow& row, std::ostream* os) { *os << row.name; }

class CardTuneRecord : public CardTuneFile, public ::testing::WithParamInterface<TuneRow> {};

TEST_P(CardTuneRecord, IsBuiltFromTheFile) {
    const TuneRow& row = GetParam();
    write(row.ini);
    CardTune tune(nullptr);
    EXPECT_EQ(tune.GetIniStatus(), row.status);
    EXPECT_EQ(tune.HasParms(), row.status == 2);
    if (row.status == 2) {
        EXPECT_EQ(record(tune), row.record);
    }
}

const TuneRow kTuneRows[] = {
    {"TwoParameters",
     "[CARDTIMING]\nreqa=100\nSELA=200\n",
     2,
     {0x9C, 0x0B, 0x99, 0xDF, 0x01, 0x64, 0x00, 0xDF, 0x02, 0xC8, 0x00, 0x36, 0xBE}},
    {"UnknownNameSkipped",
     "[CARDTIMING]\nREQB=5\nRAT2REQ=1\n",
     2,
     // 9C 07 99 CC 01 01 00 + check over 99 CC 01 01 00
     {}},
    {"OnlyUnknownName", "[CARDTIMING]\nREQB=5\n", 1, {}},
    // A name given twice counts once, with its last value.
    {"RepeatedName",
     "[CARDTIMING]\nREQA=1\nreqa=2\n",
     2,
     {0x9C, 0x07, 0x99, 0xDF, 0x01, 0x02, 0x00}},
    {"OnlyConfiguration", "[CONFIGURATION]\nVERSION=3\n", 1, {}},
    {"EmptyFile", "", 1, {}},
};

Bytes WithCheck(Bytes head) {
    head.resize(head.size() + 2);
    CardTune::AppendCrc16(head.data() + 2, static_cast<int>(head.size()) - 4);
    return head;
}

INSTANTIATE_TEST_SUITE_P(Rows, CardTuneRecord, ::testing::ValuesIn([] {
                             std::vector<TuneRow> rows(std::begin(kTuneRows), std::end(kTuneRows));
                             rows[1].record = WithCheck({0x9C, 0x07, 0x99, 0xCC, 0x01, 0x01, 0x00});
                             rows[3].record = WithCheck(rows[3].record);
                             return rows;
                         }()),
                         [](const auto& info) { return std::string(info.param.name); });

// Modulo 65536 however large the number: 3000000000 is 0x5E00, 2^64 + 1
// is 1, -3000000000 is 0xA200 (never saturated to FF FF or 00 00).
TEST_F(CardTuneFile, ValuesKeepTheirLow16BitsAndNonNumbersAreZero) {
    write(
        "[CARDTIMING]\nSSLEEP=65537\nHALTA=abc\nCLRATS=-1\nREQA=3000000000\n"
        "SELA=18446744073709551617\nANTICOL=-3000000000\n");
    CardTune tune(nullptr);
    ASSERT_TRUE(tune.HasParms());
    // Alphabetical order of the names: ANTICOL, CLRATS, HALTA, REQA, SELA, SSLEEP.
    EXPECT_EQ(record(tune), WithCheck({0x9C, 0x1B, 0x99, 0xDF, 0x03, 0x00, 0xA2, 0xDF, 0x11,
                                       0xFF, 0xFF, 0xDF, 0x04, 0x00, 0x00, 0xDF, 0x01, 0x00,
                                       0x5E, 0xDF, 0x02, 0x01, 0x00, 0xDF, 0x06, 0x01, 0x00}));
}

TEST_F(CardTuneFile, VersionIsRead) {
    write("[CONFIGURATION]\nVERSION=7\n[CARDTIMING]\nREQA=1\n");
    CardTune tune(nullptr);
    EXPECT_EQ(tune.GetIniVersion(), 7u);
}

TEST_F(CardTuneFile, NoFileMeansNothingToSend) {
    CardTune tune(nullptr);
    EXPECT_EQ(tune.GetIniStatus(), 0);
    EXPECT_FALSE(tune.HasParms());
}

TEST_F(CardTuneFile, IsReadAgainAtEveryOpen) {
    CardTune tune(nullptr);
    EXPECT_FALSE(tune.HasParms());
    // A file that appears after load is picked up.
    write("[CARDTIMING]\nREQA=100\n");
    ASSERT_TRUE(tune.HasParms());
    EXPECT_EQ(record(tune), WithCheck({0x9C, 0x07, 0x99, 0xDF, 0x01, 0x64, 0x00}));
    // A changed value takes effect.
    write("[CARDTIMING]\nREQA=5\nSELA=7\n");
    ASSERT_TRUE(tune.HasParms());
    EXPECT_EQ(record(tune),
              WithCheck({0x9C, 0x0B, 0x99, 0xDF, 0x01, 0x05, 0x00, 0xDF, 0x02, 0x07, 0x00}));
    // Every reading merges into the file's one store: a parameter once read
    // is still sent after it left the file.
    write("[CARDTIMING]\nREQA=6\n");
    ASSERT_TRUE(tune.HasParms());
    EXPECT_EQ(record(tune),
              WithCheck({0x9C, 0x0B, 0x99, 0xDF, 0x01, 0x06, 0x00, 0xDF, 0x02, 0x07, 0x00}));
    // A file that went away stops the sending.
    std::remove("cardtune.ini");
    EXPECT_FALSE(tune.HasParms());
}

TEST(CardTuneParams, RecordHoldsAtMost62Entries) {
    CardTune tune(nullptr);
    tune.ResetParam();
    for (int i = 0; i < 70; ++i) tune.AppendParam(0x01DF, static_cast<WORD>(i));
    // With its two check bytes the record is then 253 bytes, which its
    // one-byte length still counts; a 63rd entry would wrap it.
    EXPECT_EQ(tune.CardCmdLen(), 3 + 4 * 62);
    const BYTE* lastEntry = tune.CardCmdBuf() + 3 + 4 * 61;
    EXPECT_EQ(Bytes(lastEntry, lastEntry + 4), (Bytes{0xDF, 0x01, 61, 0x00}));
}

TEST(CardTuneParams, NamesMatchWithoutCase) {
    WORD tag = 0;
    EXPECT_TRUE(CardTune::LookupTag("cldirect", tag));
    EXPECT_EQ(tag, 0x14DF);
    EXPECT_TRUE(CardTune::LookupTag("Rat2Req", tag));
    EXPECT_EQ(tag, 0x01CC);
    EXPECT_FALSE(CardTune::LookupTag("REQ", tag));
    EXPECT_FALSE(CardTune::LookupTag("REQAA", tag));
}

}  // namespace

// The key file: where it is read, the permission check, the form of a key,
// and what a refusal says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CpcKeys.h"
#include "private_dir.h"

namespace {

// The same key as text and as bytes: two characters make one byte, so the 32 characters give 16
// bytes, "11" becoming 0x11. Rows that must be accepted are compared with these bytes.
constexpr char kStartUpHex[] = "00112233445566778899AABBCCDDEEFF";
constexpr std::array<BYTE, 16> kStartUpBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Runs each test in a fresh working directory of its own.
class CpcKeyFile : public ::testing::Test {
protected:
    // The key file is written and read by relative name, so the working directory decides which
    // file a test sees. It belongs to the whole process, which is why the old one is kept here for
    // TearDown to restore.
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldDir_ = cwd;
        // mkdtemp replaces the six X in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/cpckeys-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    // Leaves the directory before deleting it. Otherwise the next SetUp would call getcwd in a
    // directory that no longer exists, and fail.
    void TearDown() override {
        ASSERT_EQ(chdir(oldDir_.c_str()), 0);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Replaces the whole file. The unnamed stream is closed at the end of its statement, so the
    // text is written before the mode changes. The mode is set with chmod because the umask would
    // cut bits at creation: under 022, 0666 would become 0644. A failed ASSERT returns from this
    // helper only, and the calling test runs on.
    void writeKeyFile(const std::string& text, mode_t mode = 0600) {
        std::ofstream(kCpcKeyFile, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(chmod(kCpcKeyFile, mode), 0);
    }
    // The raw pointer passes no length. The array type holds the caller to the 16 bytes a key
    // needs.
    bool read(const char* keyName, std::array<BYTE, 16>& key, std::string& problem) {
        return CpcReadKey(keyName, key.data(), problem);
    }

    std::string oldDir_;
    std::string dir_;
};

TEST_F(CpcKeyFile, ReadsBothKeysOfAPrivateFile) {
    writeKeyFile(std::string("[KEYS]\nSTARTUPKEY=") + kStartUpHex +
                 "\nROOTKEY=0123456789abcdeffedcba9876543210\n");
    std::array<BYTE, 16> key{};
    std::string problem;
    ASSERT_TRUE(read(kCpcStartUpKey, key, problem)) << problem;
    EXPECT_EQ(key, kStartUpBytes);
    ASSERT_TRUE(read(kCpcRootKey, key, problem)) << problem;
    // Digits that rise and then fall make a mix-up visible: "01" must give 0x01, not 0x10, and the
    // last byte must be 0x10, not 0x01.
    const std::array<BYTE, 16> root = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                       0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(key, root);
}

struct ModeCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique within its suite.
    const char* name;
    mode_t mode;
    bool accepted;
};

// GoogleTest finds this by the argument's type. Without it, a row would be printed as the raw
// bytes of the struct, pointers included.
void PrintTo(const ModeCase& row, std::ostream* os) { *os << row.name; }

// WithParamInterface adds GetParam without a second Test base, so the fixture's directory handling
// serves the rows unchanged.
class CpcKeyFileMode : public CpcKeyFile, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CpcKeyFileMode, OnlyTheOwnerMayHaveAccess) {
    writeKeyFile(std::string("[KEYS]\nSTARTUPKEY=") + kStartUpHex + "\n", GetParam().mode);
    // Starts as zeros, so that after a refusal any other value shows that key bytes were written.
    std::array<BYTE, 16> key{};
    std::string problem;
    EXPECT_EQ(read(kCpcStartUpKey, key, problem), GetParam().accepted);
    if (!GetParam().accepted) {
        EXPECT_EQ(problem,
                  "key file ./cpckeys.ini refused: group or others may read or write it "
                  "(permissions must be 0600 or stricter)");
        EXPECT_EQ(key, (std::array<BYTE, 16>{})) << "a refused file yields no key bytes";
    }
}

// The low six mode bits decide these rows. 0600 and 0400 leave none of them and pass; 0640 leaves
// 040 and is refused. group_x, 0610, leaves only an execute bit and is refused with the same text.
INSTANTIATE_TEST_SUITE_P(
    Modes, CpcKeyFileMode,
    ::testing::Values(ModeCase{"owner_rw", 0600, true}, ModeCase{"owner_r", 0400, true},
                      ModeCase{"group_r", 0640, false}, ModeCase{"group_w", 0620, false},
                      ModeCase{"others_r", 0604, false}, ModeCase{"others_w", 0602, false},
                      ModeCase{"world", 0666, false}, ModeCase{"group_x", 0610, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormCase {
    const char* name;
    // The complete file, line ends included, so a row can also test CRLF, a byte order mark or no
    // content.
    const char* fileText;
    const char* problem;  // nullptr: accepted
};

void PrintTo(const FormCase& row, std::ostream* os) { *os << row.name; }

class CpcKeyFileForm : public CpcKeyFile, public ::testing::WithParamInterface<FormCase> {};

TEST_P(CpcKeyFileForm, KeyMustBe32HexCharacters) {
    writeKeyFile(GetParam().fileText);
    std::array<BYTE, 16> key{};
    std::string problem;
    const bool ok = read(kCpcStartUpKey, key, problem);
    if (GetParam().problem == nullptr) {
        EXPECT_TRUE(ok) << problem;
        EXPECT_EQ(key, kStartUpBytes);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(problem, GetParam().problem);
    }
}

// Decoy values are all F, so picking the wrong line gives bytes other than the expected ones. The
// length rows have 31, 33 and 72 characters; the longer two begin with a valid key, so cutting the
// value at 32 would wrongly accept them. not_hex has the right length and fails on its final G
// alone. Sections of one name count as one, and a second STARTUPKEY in them is refused even when
// its value is the same.
INSTANTIATE_TEST_SUITE_P(
    Forms, CpcKeyFileForm,
    ::testing::Values(
        FormCase{"exact", "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF\n", nullptr},
        FormCase{"lower_case_digits", "[KEYS]\nSTARTUPKEY=00112233445566778899aabbccddeeff\n",
                 nullptr},
        FormCase{"names_without_case", "[keys]\nStartUpKey = 00112233445566778899AABBCCDDEEFF\n",
                 nullptr},
        FormCase{"too_short", "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEF\n",
                 "key file ./cpckeys.ini refused: STARTUPKEY is not 32 hexadecimal characters"},
        FormCase{"too_long", "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF0\n",
                 "key file ./cpckeys.ini refused: STARTUPKEY is not 32 hexadecimal characters"},
        FormCase{"far_too_long",
                 "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDD"
                 "EEFF00112233\n",
                 "key file ./cpckeys.ini refused: STARTUPKEY is not 32 hexadecimal characters"},
        FormCase{"not_hex", "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFG\n",
                 "key file ./cpckeys.ini refused: STARTUPKEY is not 32 hexadecimal characters"},
        FormCase{"absent", "[KEYS]\nROOTKEY=00112233445566778899AABBCCDDEEFF\n",
                 "key file ./cpckeys.ini refused: no STARTUPKEY in section KEYS"},
        FormCase{"other_section", "[OTHER]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF\n",
                 "key file ./cpckeys.ini refused: no STARTUPKEY in section KEYS"},
        FormCase{"empty_file", "", "key file ./cpckeys.ini refused: no STARTUPKEY in section KEYS"},
        FormCase{"crlf_and_byte_order_mark",
                 "\xEF\xBB\xBF[KEYS]\r\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF\r\n", nullptr},
        FormCase{"comments",
                 "; keys of lane 3\n# STARTUPKEY=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n[KEYS]\n"
                 ";STARTUPKEY=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n"
                 "STARTUPKEY=00112233445566778899AABBCCDDEEFF\n",
                 nullptr},
        FormCase{"same_name_in_another_section",
                 "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF\n[OLD]\n"
                 "STARTUPKEY=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n",
                 nullptr},
        FormCase{"section_given_twice",
                 "[KEYS]\nROOTKEY=00112233445566778899AABBCCDDEEFF\n[OTHER]\n[ keys ]\n"
                 "STARTUPKEY=00112233445566778899AABBCCDDEEFF\n",
                 nullptr},
        FormCase{"key_given_twice",
                 "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF\n"
                 "startupkey=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n",
                 "key file ./cpckeys.ini refused: STARTUPKEY is given more than once in section "
                 "KEYS"},
        FormCase{"key_given_twice_across_sections",
                 "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF\n[OTHER]\n[KEYS]\n"
                 "STARTUPKEY=00112233445566778899AABBCCDDEEFF\n",
                 "key file ./cpckeys.ini refused: STARTUPKEY is given more than once in section "
                 "KEYS"},
        FormCase{"line_without_equals_sign",
                 "[KEYS]\nSTARTUPKEY\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF\n", nullptr},
        FormCase{"key_before_any_section", "STARTUPKEY=00112233445566778899AABBCCDDEEFF\n",
                 "key file ./cpckeys.ini refused: no STARTUPKEY in section KEYS"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpcKeyFile, MissingFileIsReported) {
    std::array<BYTE, 16> key{};
    std::string problem;
    // Only meaningful where the system directory holds no key file either.
    const std::string hidden = tollrdr::testsupport::hideDirectory("/etc/tolv");
    if (!hidden.empty()) GTEST_SKIP() << "/etc/tolv exists and cannot be hidden: " << hidden;
    EXPECT_FALSE(read(kCpcRootKey, key, problem));
    // Every place looked at, absolute, so that a lane can tell which
    // directory it ran in.
    EXPECT_EQ(problem, "key file cpckeys.ini not found (looked for " + dir_ +
                           "/cpckeys.ini, /etc/tolv/cpckeys.ini): no ROOTKEY");
}

TEST_F(CpcKeyFile, ADirectoryIsNotAKeyFile) {
    // Mode 0700 gives group and others nothing, so the permission rule cannot be what refuses it.
    ASSERT_EQ(mkdir(kCpcKeyFile, 0700), 0);
    std::array<BYTE, 16> key{};
    std::string problem;
    EXPECT_FALSE(read(kCpcRootKey, key, problem));
    EXPECT_EQ(problem, "key file ./cpckeys.ini refused: not a regular file");
}

TEST_F(CpcKeyFile, ACorrectedFileTakesEffectAtTheNextRead) {
    // 0644 leaves 044 for group and others, so the first read is refused. Only the mode changes
    // before the second read, which shows that the refusal is not remembered.
    writeKeyFile(std::string("[KEYS]\nSTARTUPKEY=") + kStartUpHex + "\n", 0644);
    std::array<BYTE, 16> key{};
    std::string problem;
    EXPECT_FALSE(read(kCpcStartUpKey, key, problem));
    ASSERT_EQ(chmod(kCpcKeyFile, 0600), 0);
    EXPECT_TRUE(read(kCpcStartUpKey, key, problem)) << problem;
    EXPECT_EQ(key, kStartUpBytes);
}

TEST_F(CpcKeyFile, ARefusalNeverQuotesTheFile) {
    // The extra 1 makes 33 characters, so the refusal concerns the value itself, where quoting it
    // would be most likely.
    writeKeyFile(std::string("[KEYS]\nSTARTUPKEY=") + kStartUpHex + "1\n");
    std::array<BYTE, 16> key{};
    std::string problem;
    EXPECT_FALSE(read(kCpcStartUpKey, key, problem));
    // These are the first ten characters of the key, so a message quoting the value from its start
    // would be caught.
    EXPECT_EQ(problem.find("0011223344"), std::string::npos) << problem;
}

}  // namespace

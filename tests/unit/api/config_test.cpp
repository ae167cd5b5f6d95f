// The configuration file's rules, row by row: global settings with their
// defaults and the "X" rule, the port mapping of each variant (the CPC
// variant's "BAUDS" lists included), the SAM slot mapping and the unit-list
// parser. Each row is the text of a "tolvcomm.ini".
#include "Config.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "SimpleIniSource.h"
#include "variant.h"

namespace {

// A parsed configuration file.
class IniText {
public:
    // The three flags are UTF-8, multi-key and multi-line, all off: a key given twice keeps one
    // value, the last. LoadData() returns a negative number on failure. EXPECT is used since
    // ASSERT returns from the function, which a constructor does not allow.
    explicit IniText(const std::string& text) : ini_(false, false, false) {
        EXPECT_GE(ini_.LoadData(text.data(), text.size()), 0);
    }
    // The source reads from this object's store, so the IniText must live as long as the reference
    // is used.
    const cfg::ConfigSource& source() const { return source_; }

private:
    // Must stay declared before source_, which is built from it: members are initialised in the
    // order of their declaration.
    CSimpleIniA ini_;
    cfg::SimpleIniSource source_{ini_};
};

// The result of a load in the form the rows compare. The initial values are what an empty file
// must give; they are written out here and not taken from DefaultParams(), so a changed default
// fails the "NoFile" row. Load() fills the members by position.
struct Settings {
    std::string logToFileOn = "No";
    std::string logFileName = "LOGFILE.TXT";
    int logLevel = 0;
    int scangroup = 0;
    // The platform default that Load() passes in, not a value from the file.
    int rfResetOnClose = 255;
    int readTries = 5;
    int writeTries = 5;
    bool autoSecurity = false;
    bool sec1stSam = true;
    // The same number that Load() puts into its variable before the call.
    int cpcSam = 2;
    bool lowLatency = true;
};

// Runs one text through the steps of a real load: parse, start from the defaults, then let the
// file's values replace them.
Settings Load(const std::string& text) {
    IniText ini(text);
    INIPARAMS params = cfg::DefaultParams();
    // Handed over by reference: LoadInitParams() changes it when the CPC variant finds CPCSAM,
    // otherwise the 2 stays and is what the rows expect.
    int cpcSam = 2;
    cfg::LoadInitParams(ini.source(), 255, params, cpcSam);
    // The values go in by position, so their order must be that of the members of Settings. Two
    // neighbours of the same type, such as the two retry counts, would swap without a compile
    // error.
    return Settings{params.LogToFileOn,      params.LogFileName,
                    params.LogLevel,         params.scangroup,
                    params.RFResetOnClose,   params.iM1ReadMAxTries,
                    params.iM1WriteMAxTries, params.AutoSecurity,
                    params.Sec1stSAM,        cpcSam,
                    params.LowLatency};
}

// EXPECT and not ASSERT, so one failing row shows all the settings that differ. A member added to
// Settings needs a line here, or no row checks it.
void ExpectSettings(const Settings& got, const Settings& want) {
    EXPECT_EQ(got.logToFileOn, want.logToFileOn);
    EXPECT_EQ(got.logFileName, want.logFileName);
    EXPECT_EQ(got.logLevel, want.logLevel);
    EXPECT_EQ(got.scangroup, want.scangroup);
    EXPECT_EQ(got.rfResetOnClose, want.rfResetOnClose);
    EXPECT_EQ(got.readTries, want.readTries);
    EXPECT_EQ(got.writeTries, want.writeTries);
    EXPECT_EQ(got.autoSecurity, want.autoSecurity);
    EXPECT_EQ(got.sec1stSam, want.sec1stSam);
    EXPECT_EQ(got.cpcSam, want.cpcSam);
    EXPECT_EQ(got.lowLatency, want.lowLatency);
}

// One file text and what it changes. The name becomes part of the test's name, so it must be
// unique in the table and hold only letters and digits.
struct SettingsRow {
    const char* name;
    const char* ini;
    // Applied to a fresh Settings, so a row names only what its text changes; an empty body says
    // that the text has no effect.
    std::function<void(Settings&)> expect;  // changes from the defaults
    // On the M1 variant such a row is still run, with the plain defaults expected.
    bool cpcOnly = false;                   // the M1 variant reads none of it
};

// A value that starts with a capital X counts as absent, while a small x is an ordinary value. In
// unit lists unit n is bit n-1 and what is not 1 to 6 is dropped: "6, 2,abc,-1" gives 0x20 | 0x02
// = 0x22. With both KMT and SAM given, autoSecurity is set and the lower rank goes first, SAM on a
// tie; with one of them alone it stays off.
const SettingsRow kSettingsRows[] = {
    {"NoFile", "", [](Settings&) {}},
    {"LogOnUpperCased", "[LOGGING]\nLogToFileOn=yes\n", [](Settings& s) { s.logToFileOn = "YES"; }},
    {"LogOnOtherText", "[LOGGING]\nLogToFileOn=Y\n", [](Settings& s) { s.logToFileOn = "Y"; }},
    {"LogOnXIsAbsent", "[LOGGING]\nLogToFileOn=Xyes\n", [](Settings&) {}},
    {"LogOnLowerXIsAValue", "[LOGGING]\nLogToFileOn=xyes\n",
     [](Settings& s) { s.logToFileOn = "XYES"; }},
    {"LogFileKeptAsWritten", "[LOGGING]\nLogFileName=trace.Log\n",
     [](Settings& s) { s.logFileName = "trace.Log"; }},
    {"LogFileXIsAbsent", "[LOGGING]\nLogFileName=Xtrace.log\n", [](Settings&) {}},
    {"LogFileTakenWhole", "[LOGGING]\nLogFileName=/var/log/tollrdr/lane-7-entry/reader.log\n",
     [](Settings& s) { s.logFileName = "/var/log/tollrdr/lane-7-entry/reader.log"; }},
    {"LogOnTakenWhole", "[LOGGING]\nLogToFileOn=yes-and-a-long-text-after-it\n",
     [](Settings& s) { s.logToFileOn = "YES-AND-A-LONG-TEXT-AFTER-IT"; }},
    {"LogLevel", "[LOGGING]\nLogLevel=2\n", [](Settings& s) { s.logLevel = 2; }},
    {"LogLevelNotANumber", "[LOGGING]\nLogLevel=two\n", [](Settings&) {}},
    {"NamesIgnoreCase", "[logging]\nlogtofileon=Yes\nLOGLEVEL=1\n",
     [](Settings& s) {
         // Section and key are found in lower case as well, and the value comes out in upper case
         // like that of "LogOnUpperCased".
         s.logToFileOn = "YES";
         s.logLevel = 1;
     }},
    {"ScanList", "[RWUnit]\nSCAN=1,3\n", [](Settings& s) { s.scangroup = 0x05; }},
    {"ScanOne", "[RWUnit]\nSCAN=2\n", [](Settings& s) { s.scangroup = 0x02; }},
    {"ScanZero", "[RWUnit]\nSCAN=0\n", [](Settings&) {}},
    {"ScanAboveSix", "[RWUnit]\nSCAN=7\n", [](Settings&) {}},
    {"ScanSpacesAndJunk", "[RWUnit]\nSCAN=6, 2,abc,-1\n", [](Settings& s) { s.scangroup = 0x22; }},
    {"ScanX", "[RWUnit]\nSCAN=X1\n", [](Settings&) {}},
    {"RfResetAll", "[ADDVALUES]\nRESETRFONCLOSE=all\n", [](Settings&) {}},
    {"RfResetUnit", "[ADDVALUES]\nRESETRFONCLOSE=2\n", [](Settings& s) { s.rfResetOnClose = 2; }},
    {"RfResetUnits", "[ADDVALUES]\nRESETRFONCLOSE=1,2\n",
     [](Settings& s) { s.rfResetOnClose = 3; }},
    {"RfResetNone", "[ADDVALUES]\nRESETRFONCLOSE=0\n", [](Settings& s) { s.rfResetOnClose = 0; }},
    {"RfResetX", "[ADDVALUES]\nRESETRFONCLOSE=X\n", [](Settings&) {}},
    {"BlockRetries", "[ADDVALUES]\nM1READBLKRETRY=3\nM1WRITEBLKRETRY=7\n",
     [](Settings& s) {
         // 3 and 7 differ from each other and from the default 5, so mixed-up keys would show.
         s.readTries = 3;
         s.writeTries = 7;
     }},
    {"CpcSam", "[ADDVALUES]\nCPCSAM=3\n", [](Settings& s) { s.cpcSam = 3; }, true},
    {"LowLatencyNo", "[ADDVALUES]\nLOWLATENCY=no\n", [](Settings& s) { s.lowLatency = false; }},
    {"LowLatencyOff", "[ADDVALUES]\nLOWLATENCY=Off\n", [](Settings& s) { s.lowLatency = false; }},
    {"LowLatencyZero", "[ADDVALUES]\nLOWLATENCY=0\n", [](Settings& s) { s.lowLatency = false; }},
    {"LowLatencyYes", "[ADDVALUES]\nLOWLATENCY=YES\n", [](Settings&) {}},
    {"LowLatencyOtherText", "[ADDVALUES]\nLOWLATENCY=nope\n", [](Settings&) {}},
    {"LowLatencyXIsAbsent", "[ADDVALUES]\nLOWLATENCY=XNO\n", [](Settings&) {}},
    {"KmtFirst", "[SECURITY]\nKMT=1\nSAM=2\n",
     [](Settings& s) {
         // Both ranks are given, which sets autoSecurity; KMT has the lower number, so the SAM is
         // not first.
         s.autoSecurity = true;
         s.sec1stSam = false;
     },
     true},
    {"SamFirst", "[SECURITY]\nKMT=2\nSAM=1\n", [](Settings& s) { s.autoSecurity = true; }, true},
    {"EqualRanks", "[SECURITY]\nKMT=1\nSAM=1\n", [](Settings& s) { s.autoSecurity = true; }, true},
    {"SamOnly", "[SECURITY]\nSAM=1\n", [](Settings&) {}, true},
    {"KmtOnly", "[SECURITY]\nKMT=1\n", [](Settings& s) { s.sec1stSam = false; }, true},
};

// Rows print as their names.
void PrintTo(const SettingsRow& row, std::ostream* os) { *os << row.name; }

class SettingsTest : public ::testing::TestWithParam<SettingsRow> {};

// Builds the expected settings from the defaults and the row's changes, then compares them with
// what the row's text loads to.
TEST_P(SettingsTest, ReadsAsTheRuleSays) {
    const SettingsRow& row = GetParam();
    Settings want;
    // Where the M1 variant meets a cpcOnly row, `want` keeps the defaults, so the test then proves
    // that these keys leave the settings alone.
    if (kCpcVariant || !row.cpcOnly) row.expect(want);
    ExpectSettings(Load(row.ini), want);
}

// The generator puts the row's name in place of an index, so a single row can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(Rows, SettingsTest, ::testing::ValuesIn(kSettingsRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, ALaterFileMergesIntoTheSharedStore) {
    // The loads share one store: a key the later file lacks keeps the value
    // an earlier file gave it, and a key it names again is replaced.
    CSimpleIniA ini(false, false, false);
    const std::string first = "[LOGGING]\nLogLevel=2\nLogFileName=a.log\n[RWUnit]\nSCAN=1\n";
    // Lacks LogLevel and the whole RWUnit section, which must survive from the first text, and
    // names LogFileName again, which must be replaced.
    const std::string second = "[LOGGING]\nLogFileName=b.log\n";
    // ASSERT here: without both texts in the store the comparisons below would mean nothing.
    ASSERT_GE(ini.LoadData(first.data(), first.size()), 0);
    ASSERT_GE(ini.LoadData(second.data(), second.size()), 0);
    INIPARAMS params = cfg::DefaultParams();
    int cpcSam = 2;
    // The temporary source lives until the end of this statement, which covers the call.
    cfg::LoadInitParams(cfg::SimpleIniSource(ini), 255, params, cpcSam);
    EXPECT_EQ(params.LogLevel, 2);
    EXPECT_EQ(params.LogFileName, "b.log");
    EXPECT_EQ(params.scangroup, 0x01);
}

// Passes 0 where Load() passes 255, which shows that the default for a missing RESETRFONCLOSE
// comes from the caller's argument.
TEST(Settings, AbsentRfResetTakesThePlatformDefault) {
    INIPARAMS params = cfg::DefaultParams();
    int cpcSam = 2;
    IniText ini("");
    cfg::LoadInitParams(ini.source(), 0, params, cpcSam);
    EXPECT_EQ(params.RFResetOnClose, 0);
}

// ---- Port mapping ----

struct PortRow {
    const char* name;
    const char* ini;
    // The name as the open gives it. Its case does not matter: "com2" finds COM2 and "MODEREADER1"
    // finds ModeReader1.
    const char* port;
    const char* device;
    // The expected speed code on each variant. The two differ where the entry yields no number or
    // the port is not mapped: the M1 variant then uses 38400 and the CPC variant 115200.
    int m1Speed;
    int cpcSpeed;
    // The speeds to try, on the CPC variant only. Empty unless the list has more than one speed:
    // "SpeedListOfOne" expects none.
    std::vector<std::string> cpcAlternatives;
};

// Linux's termios codes for these speeds as decimal numbers, not the speeds themselves: B9600 is
// octal 15, which is 13, and B57600 is octal 10001, which is 4097.
constexpr int kB4800 = 12, kB9600 = 13, kB38400 = 15, kB57600 = 4097, kB115200 = 4098;

// A number that is no line speed, such as 7, gives 38400 on both variants, unlike a word, which
// gives the variant's default. A word can also name a key in [BAUDS]: "AUTO" with
// 115200,57600,9600 leaves the CPC variant at its 115200 and adds the three as alternatives, while
// the M1 variant stays at 38400 with none. Text after the first comma, such as "N,8,1", does not
// change the speed code.
const PortRow kPortRows[] = {
    {"MappedSpeed", "[COMMS]\nCOM2=ttyUSB1:9600\n", "com2", "ttyUSB1", kB9600, kB9600, {}},
    {"OtherSpeed", "[COMMS]\nCOM2=ttyUSB1:4800\n", "COM2", "ttyUSB1", kB4800, kB4800, {}},
    {"Speed38400", "[COMMS]\nCOM2=ttyUSB1:38400\n", "COM2", "ttyUSB1", kB38400, kB38400, {}},
    {"UnknownSpeed", "[COMMS]\nCOM2=ttyUSB1:7\n", "COM2", "ttyUSB1", kB38400, kB38400, {}},
    {"HighSpeed", "[COMMS]\nCOM1=pts/3:57600\n", "COM1", "pts/3", kB57600, kB57600, {}},
    {"NotMapped", "[COMMS]\nCOM2=ttyUSB1:9600\n", "COM9", "ttyS0", kB38400, kB115200, {}},
    {"DevicePathIsNoDevice", "", "/dev/ttyUSB0", "ttyS0", kB38400, kB115200, {}},
    {"SpeedList",
     "[COMMS]\nCOM1=ttyUSB0:AUTO,N,8,1\n[BAUDS]\nAUTO=115200,57600,9600\n",
     "COM1",
     "ttyUSB0",
     kB38400,
     kB115200,
     {"115200", "57600", "9600"}},
    {"SpeedListOfOne",
     "[COMMS]\nCOM1=ttyUSB0:AUTO,N,8,1\n[BAUDS]\nAUTO=9600\n",
     "COM1",
     "ttyUSB0",
     kB38400,
     kB115200,
     {}},
    {"SpeedListMissing",
     "[COMMS]\nCOM1=ttyUSB0:AUTO,N,8,1\n",
     "COM1",
     "ttyUSB0",
     kB38400,
     kB115200,
     {}},
    {"SpeedListX",
     "[COMMS]\nCOM1=ttyUSB0:AUTO,N,8,1\n[BAUDS]\nAUTO=X9600,4800\n",
     "COM1",
     "ttyUSB0",
     kB38400,
     kB115200,
     {}},
    {"SpeedWord", "[COMMS]\nCOM1=ttyUSB0:fast\n", "COM1", "ttyUSB0", kB38400, kB115200, {}},
    {"NoColon", "[COMMS]\nCOM1=ttyUSB0\n", "COM1", "ttyU", kB38400, kB115200, {}},
    {"SettingsText",
     "[COMMS]\nModeReader1=COM1:9600,N,8,1\n",
     "MODEREADER1",
     "COM1",
     kB9600,
     kB9600,
     {}},
    // A network port: the URL is the device, colons and all; the speed part
    // follows it as for a serial line.
    {"Rfc2217Url",
     "[COMMS]\nCOM1=rfc2217://ds-lane7.local:4001:115200\n",
     "COM1",
     "rfc2217://ds-lane7.local:4001",
     kB115200,
     kB115200,
     {}},
    {"RawUrl",
     "[COMMS]\nCOM2=socket://ds-lane7.local:4002:9600\n",
     "COM2",
     "socket://ds-lane7.local:4002",
     kB9600,
     kB9600,
     {}},
    {"UrlIPv6",
     "[COMMS]\nCOM1=rfc2217://[fd00::7]:4001:57600\n",
     "COM1",
     "rfc2217://[fd00::7]:4001",
     kB57600,
     kB57600,
     {}},
    {"UrlWithoutSpeed",
     "[COMMS]\nCOM1=socket://10.0.0.7:4002\n",
     "COM1",
     "socket://10.0.0.7:4002",
     kB38400,
     kB115200,
     {}},
    {"UrlSpeedList",
     "[COMMS]\nCOM1=rfc2217://10.0.0.7:4001:AUTO,N,8,1\n[BAUDS]\nAUTO=115200,57600,9600\n",
     "COM1",
     "rfc2217://10.0.0.7:4001",
     kB38400,
     kB115200,
     {"115200", "57600", "9600"}},
    // One the port cannot use stays whole, for the open to refuse it.
    {"UrlWithoutPort",
     "[COMMS]\nCOM1=socket://ds-lane7.local\n",
     "COM1",
     "socket://ds-lane7.local",
     kB38400,
     kB115200,
     {}},
};

// GoogleTest finds this through the row type's namespace, so it has to stay beside PortRow;
// without it a failure would print the row as raw bytes.
void PrintTo(const PortRow& row, std::ostream* os) { *os << row.name; }

class PortTest : public ::testing::TestWithParam<PortRow> {};

// Takes each row through both steps of an open: the [COMMS] section is read into the mapping, then
// the mapping is asked for the port name.
TEST_P(PortTest, OpensTheMappedDevice) {
    const PortRow& row = GetParam();
    IniText ini(row.ini);
    std::map<std::string, devComPort> mapping;
    cfg::LoadComMapping(ini.source(), mapping);
    const cfg::PortChoice choice = cfg::ChoosePort(mapping, row.port);
    EXPECT_EQ(choice.device, row.device);
    // One table serves both variants, and the build's variant picks the column.
    EXPECT_EQ(choice.settings.speedCode, kCpcVariant ? row.cpcSpeed : row.m1Speed);
    // The M1 variant must give no alternatives even for the rows whose file has a speed list.
    EXPECT_EQ(choice.alternatives, kCpcVariant ? row.cpcAlternatives : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, PortTest, ::testing::ValuesIn(kPortRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The opposite of the settings, where a later file replaces a value: the mapping keeps the entry
// it already has. The second text writes the name in small letters, so this also shows that "com1"
// and "COM1" are one entry.
TEST(PortMapping, AFileReadTwiceKeepsTheFirstEntry) {
    std::map<std::string, devComPort> mapping;
    IniText first("[COMMS]\nCOM1=ttyUSB0:9600\n");
    cfg::LoadComMapping(first.source(), mapping);
    IniText second("[COMMS]\ncom1=ttyUSB1:4800\n");
    cfg::LoadComMapping(second.source(), mapping);
    EXPECT_EQ(cfg::ChoosePort(mapping, "COM1").device, "ttyUSB0");
}

// What an open may not expect is named for the trace: a port name that is
// not mapped (the default device is used), a speed that is no line speed.
TEST(PortMapping, NotesWhatTheCallerMayNotExpect) {
    // COM1 and COM3 have real line speeds and COM2 does not. COM3 asks for 38400, the very speed
    // COM2 falls back to, so a note must come from the bad number and not from the resulting
    // speed.
    IniText ini("[COMMS]\nCOM1=ttyUSB0:9600\nCOM2=ttyUSB1:250000\nCOM3=ttyUSB2:38400\n");
    std::map<std::string, devComPort> mapping;
    cfg::LoadComMapping(ini.source(), mapping);
    EXPECT_TRUE(cfg::ChoosePort(mapping, "COM1").notes.empty());
    EXPECT_TRUE(cfg::ChoosePort(mapping, "COM3").notes.empty());
    // The whole text is compared, and there must be exactly one note. It quotes the entry as well
    // as the speed that is used in its place.
    EXPECT_EQ(cfg::ChoosePort(mapping, "COM2").notes,
              std::vector<std::string>{
                  "Warning: ttyUSB1:250000: 250000 is not a line speed; the line runs at 38400 "
                  "baud"});
    // The speed in this note depends on the variant, as for the "NotMapped" row.
    EXPECT_EQ(cfg::ChoosePort(mapping, "COM7").notes,
              std::vector<std::string>{std::string("Warning: port COM7 is not in [COMMS]: the "
                                                   "default device ttyS0 is used at ") +
                                       (kCpcVariant ? "115200" : "38400") + " baud"});
}

// ChooseNetPort() reads the source directly, without a mapping, and returns true only for an entry
// that is a URL. The speed is checked here as settings text and not as a code.
TEST(PortMapping, WindowsTakesOnlyANetworkEntryOfTheName) {
    IniText ini(
        "[COMMS]\nCOM5=rfc2217://10.0.0.7:4001:AUTO,N,8,1\nCOM6=ttyUSB0:9600\nCOM7=socket://"
        "h:1:9600\n"
        "[BAUDS]\nAUTO=115200,9600\n");
    // Used for all the calls below, so the check of COM7 also shows that the settings left by COM5
    // are replaced.
    cfg::PortChoice choice;
    ASSERT_TRUE(cfg::ChooseNetPort(ini.source(), "com5", choice));
    // The colons of the URL and its port number stay in the device; only the part after the last
    // colon, "AUTO,N,8,1", is split off.
    EXPECT_EQ(choice.device, "rfc2217://10.0.0.7:4001");
    if (kCpcVariant) {
        // Each speed of the list takes the place of AUTO in the entry's own text, so the ",N,8,1"
        // is kept. The first speed is used for the settings and also stands first among the
        // alternatives.
        EXPECT_EQ(choice.settings.text, "115200,N,8,1");
        EXPECT_EQ(choice.alternatives, (std::vector<std::string>{"115200,N,8,1", "9600,N,8,1"}));
    } else {
        // This variant does not use the list, and AUTO is no number, so its default speed is put
        // into the text.
        EXPECT_EQ(choice.settings.text, "38400,N,8,1");
        EXPECT_TRUE(choice.alternatives.empty());
    }
    ASSERT_TRUE(cfg::ChooseNetPort(ini.source(), "COM7", choice));
    // The entry says only 9600; the rest of the settings text is filled in.
    EXPECT_EQ(choice.settings.text, "9600,N,8,1");
    // A serial device's entry, or none: the COM port of that name.
    EXPECT_FALSE(cfg::ChooseNetPort(ini.source(), "COM6", choice));
    // COM8 has no entry at all, which must give the same answer as the serial device of COM6.
    EXPECT_FALSE(cfg::ChooseNetPort(ini.source(), "COM8", choice));
}

// ---- SAM slots and unit lists ----

TEST(SamMapping, MapsListedSlotsOnly) {
    // Keys and values are read as numbers up to the first character that does not fit: "2x" gives
    // 2, and "foo" gives slot 0, hence the pair 0 and 5 below. Spaces around the key and the value
    // do not count.
    IniText ini("[SAM_MAPPING]\n1=3\n 4 = 2x\nfoo=5\n");
    std::map<int, int> mapping;
    cfg::LoadSamMapping(ini.source(), mapping);
    // The maps must be equal as a whole, so a slot that the file does not list, such as 2, may not
    // appear with some default.
    EXPECT_EQ(mapping, (std::map<int, int>{{0, 5}, {1, 3}, {4, 2}}));
}

// Unit n sets bit n-1, so "1,3" is 0x01 | 0x04 = 0x05 and the full list of six is 0x3F.
TEST(ParseNumbers, GivesTheUnitMask) {
    struct Row {
        const char* list;
        int mask;
    };
    // A number counts up to the first other character and may have a plus sign: "3x,+5" is 0x04 |
    // 0x10 = 0x14. Empty items are skipped, and units above 6 as well as the word ALL add no bit.
    const Row rows[] = {{"1,3", 0x05},         {"2", 0x02}, {"ALL", 0},     {"7,8", 0},
                        {"1,2,3,4,5,6", 0x3F}, {"", 0},     {",,4,", 0x08}, {"3x,+5", 0x14}};
    for (const Row& row : rows) EXPECT_EQ(cfg::ParseNumbers(row.list), row.mask) << row.list;
}

// Checks the two values worked out from the loaded parameters: the mode is 3 when both ranks are
// given, 2 for KMT alone and 1 for SAM alone or neither.
TEST(CardMode, FollowsTheSecurityRanks) {
    if (!kCpcVariant) GTEST_SKIP() << "the M1 variant sends no card mode";
    struct Row {
        const char* ini;
        int mode;
        // 1 when the SAM goes first, also when the file names no rank; 0 when KMT does.
        int sec1stSam;
    };
    // The second and third rows swap the ranks: the mode stays 3 and only the order byte changes.
    const Row rows[] = {{"", 1, 1},
                        {"[SECURITY]\nKMT=1\nSAM=2\n", 3, 0},
                        {"[SECURITY]\nKMT=2\nSAM=1\n", 3, 1},
                        {"[SECURITY]\nKMT=1\n", 2, 0},
                        {"[SECURITY]\nSAM=1\n", 1, 1}};
    for (const Row& row : rows) {
        IniText ini(row.ini);
        // Made anew for each row, so no rank from the row before can carry over.
        INIPARAMS params = cfg::DefaultParams();
        int cpcSam = 2;
        cfg::LoadInitParams(ini.source(), 255, params, cpcSam);
        // The row's text is added to a failure's message, since the rows of this loop are not
        // tests with names of their own.
        EXPECT_EQ(cfg::CardModeOf(params), row.mode) << row.ini;
        EXPECT_EQ(cfg::Sec1stSamByteOf(params), row.sec1stSam) << row.ini;
    }
}

}  // namespace

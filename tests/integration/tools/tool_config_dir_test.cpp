// The tollrdr tool and TOLLRDR_CONFIG_DIR: without --config-dir the tool
// takes the directory the variable names, as the library would; with
// --config-dir the variable does not lead the library elsewhere.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tool_runner.h"

namespace tollrdr::tooltest {
namespace {

class ToolConfigDir : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("TOLLRDR_CONFIG_DIR"); }
};

TEST_F(ToolConfigDir, WithoutConfigDirTheVariableNamesTheDirectory) {
    ToolLane lane("m1");
    ASSERT_EQ(::setenv("TOLLRDR_CONFIG_DIR", lane.dir().c_str(), 1), 0);
    const ProgramRun run =
        runProgram(TOLLRDR_TOOL_PROGRAM, {"--variant", "m1", "--json", "doctor"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const JsonValue j = parseJson(run.out);
    EXPECT_EQ(j["config_file"].string, lane.dir() + "/tolvcomm.ini");
    EXPECT_EQ(j["reader"].string, "KMT_SIMR_V1.0.0");
}

TEST_F(ToolConfigDir, ConfigDirWinsOverTheVariable) {
    ToolLane lane("m1");
    // A directory whose port leads nowhere: were the library to read it,
    // the reader would not open.
    const std::string elsewhere = lane.dir() + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::ofstream(elsewhere + "/tolvcomm.ini") << "[COMMS]\nCOM1=no-such-device:115200\n";
    ASSERT_EQ(::setenv("TOLLRDR_CONFIG_DIR", elsewhere.c_str(), 1), 0);
    const ProgramRun run = lane.tool("m1", {"--json", "info"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("KMT_SIMR_V1.0.0"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tollrdr::tooltest

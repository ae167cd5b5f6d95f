// Running the tollrdr program as a lane engineer does, against a simulator
// in the test's process: a fresh directory with "tolvcomm.ini" (the port
// COM1 mapped to the simulator's pty, optionally a trace at some level) and,
// for the CPC variant, the simulator's key file.
//
// Threads: the test's thread runs the program and waits for it; the
// simulator serves the pty on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tollrdr_sim/simulator.h"

namespace tollrdr::tooltest {

struct ProgramRun {
    int status = -1;  // the exit status
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the program with these arguments (no shell) and collects its output.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args);

class ToolLane {
public:
    // cardKind: a simulator card kind ("m1", "cpc", "cpu", "none").
    explicit ToolLane(const std::string& cardKind, int logLevel = 0);
    ~ToolLane();

    sim::Simulator& sim() { return sim_; }
    const std::string& dir() const { return dir_; }
    // tollrdr --variant <v> --config-dir <dir> args...
    ProgramRun tool(const std::string& variant, const std::vector<std::string>& args) const;
    std::string readFile(const std::string& name) const;
    void writeFile(const std::string& name, const std::string& text, bool secret = false) const;

private:
    std::string dir_;
    sim::Simulator sim_;
};

// Lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

// A small JSON reader for the tool's --json output: objects, arrays,
// strings, numbers, booleans and null.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> fields;
    const JsonValue& operator[](const std::string& name) const;
};
// Throws std::runtime_error on malformed text.
JsonValue parseJson(const std::string& text);

}  // namespace tollrdr::tooltest

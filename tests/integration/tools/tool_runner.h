// Running the tollrdr program as a lane engineer does, against a simulator
// in the test's process: a fresh directory with "tolvcomm.ini" (the port
// COM1 mapped to the simulator's pty, optionally a trace at some level) and,
// for the CPC variant, the simulator's key file.
//
// Threads: the test's thread runs the program and waits for it; the
// simulator serves the pty on its own thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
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

// A program running while the test goes on: its output is read as it comes,
// so the test can wait for a line, signal it, and wait for its end, each
// with a deadline. Standard input is /dev/null unless `input` is given.
class ProgramProcess {
public:
    ProgramProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::string* input = nullptr);
    ~ProgramProcess();  // kills the program if it still runs
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until standard output holds `text`; false at the deadline.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    void signal(int sig);
    // Waits for the program's end and the rest of its output; status -1
    // when it did not end in time (it is killed) or ended by a signal.
    ProgramRun wait(std::chrono::milliseconds timeout);
    const std::string& out() const { return run_.out; }

private:
    // Reads what the pipes hold, waiting at most `ms`; false once both
    // ended.
    bool pump(int ms);

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    ProgramRun run_;
    bool waited_ = false;
};

class ToolLane {
public:
    // cardKind: a simulator card kind ("m1", "cpc", "cpu", "none").
    explicit ToolLane(const std::string& cardKind, int logLevel = 0);
    ~ToolLane();

    sim::Simulator& sim() { return sim_; }
    const std::string& dir() const { return dir_; }
    // tollrdr --variant <v> --config-dir <dir> args...
    ProgramRun tool(const std::string& variant, const std::vector<std::string>& args) const;
    // The same, running while the test goes on.
    std::unique_ptr<ProgramProcess> start(const std::string& variant,
                                          const std::vector<std::string>& args) const;
    std::string readFile(const std::string& name) const;
    void writeFile(const std::string& name, const std::string& text, bool secret = false) const;

private:
    std::string dir_;
    sim::Simulator sim_;
};

// The tollrdr-sim program in the background, in a fresh directory of its
// own (tolvcomm.ini, pid file, control socket "ctl"); stopped with "quit"
// (or killed) and its directory removed when it goes.
class SimProgram {
public:
    explicit SimProgram(const std::vector<std::string>& options);
    ~SimProgram();
    SimProgram(const SimProgram&) = delete;
    SimProgram& operator=(const SimProgram&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& dir() const { return dir_; }
    const std::string& startError() const { return error_; }
    // One command line on the control socket, and the reply line.
    std::string control(const std::string& line) const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    std::string error_;
};

// Waits until a process (not necessarily a child) has ended; false at the
// deadline.
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout);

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

// The tollrdr tool's commands: their names, help texts and options, and the
// functions that run them.
//
// Threads: used by the tool's main thread only.
#pragma once

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library.h"
#include "report.h"
#include "trace_tap.h"

namespace tollrdr::tool {

// Options every command takes.
struct GlobalOptions {
    Variant variant = Variant::M1;
    std::optional<std::string> lib;        // --lib PATH (made absolute)
    std::string port = "COM1";             // --port NAME
    std::optional<std::string> configDir;  // --config-dir DIR (made absolute)
    bool json = false;
    bool help = false;
    bool version = false;  // --version
    int verbose = 0;       // -v: 1, -vv: 2
};

// A command's own arguments after parsing.
struct CommandArgs {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // "--timeout" -> "500"
    std::set<std::string> flags;

    std::optional<std::string> value(const std::string& name) const;
    bool flag(const std::string& name) const { return flags.count(name) != 0; }
};

// A library loaded for a command, with its trace tap and, for -v, the
// follower that shows the trace (destroyed first, the tap last).
struct LoadedLibrary {
    ~LoadedLibrary();  // takes the follower's hook off the report first
    Report* report = nullptr;
    std::unique_ptr<TraceTap> tap;
    Library library;
    std::unique_ptr<TraceFollower> follower;
};

struct Context {
    GlobalOptions global;
    CommandArgs args;
    Report& report;
    // The loaded library; null for commands that need none.
    const Library* library = nullptr;
    // The trace the library writes for the tool (null without a library).
    const TraceTap* tap = nullptr;
};

struct Command {
    std::string name;  // "m1-read", "trace"
    std::string synopsis;
    std::string help;                    // what it does, its options
    std::set<std::string> valueOptions;  // options that take a value
    std::set<std::string> flagOptions;
    bool needsLibrary = true;
    // Runs the command; returns the exit status (0 success). Throws Failure
    // or UsageError.
    std::function<int(Context&)> run;
    // How many positional arguments it takes; more or fewer are refused
    // before anything is done.
    size_t minArgs = 0;
    size_t maxArgs = SIZE_MAX;
};

const std::vector<Command>& commands();
const Command* findCommand(const std::string& name);

// The commands defined in their own units.
Command traceCommand();
Command demoCommand();
Command doctorCommand();
Command portsCommand();
Command monitorCommand();
Command m1DumpCommand();
Command m1RestoreCommand();

// The value of the option `name` as a number from min to max, or fallback
// when it is not given; throws UsageError for any other value.
long optionNumber(const Context& ctx, const std::string& name, long fallback, long min, long max);

// Prints the card JT_OpenCard found: its type (number and name) and serial.
void reportCard(Report& r, int type, const std::string& serial);

// The directory the library reads its configuration from: --config-dir, or
// the directory TOLLRDR_CONFIG_DIR names, or the working directory.
std::string configDirectory(const GlobalOptions& global);

// Changes into the configuration directory (when one is given) and loads
// the variant's library there, with the trace switched on for the tool (see
// trace_tap.h) and, for -v, its follower; sets ctx.library and ctx.tap.
// Throws ToolError when it cannot.
void loadVariant(Context& ctx, const GlobalOptions& global, LoadedLibrary& out);

}  // namespace tollrdr::tool

// The tollrdr tool's commands: their names, help texts and options, and the
// functions that run them.
//
// Threads: used by the tool's main thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library.h"
#include "report.h"

namespace tollrdr::tool {

// Options every command takes.
struct GlobalOptions {
    Variant variant = Variant::M1;
    std::optional<std::string> lib;        // --lib PATH (made absolute)
    std::string port = "COM1";             // --port NAME
    std::optional<std::string> configDir;  // --config-dir DIR (made absolute)
    bool json = false;
    bool help = false;
};

// A command's own arguments after parsing.
struct CommandArgs {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // "--timeout" -> "500"
    std::set<std::string> flags;

    std::optional<std::string> value(const std::string& name) const;
    bool flag(const std::string& name) const { return flags.count(name) != 0; }
};

struct Context {
    GlobalOptions global;
    CommandArgs args;
    Report& report;
    // The loaded library; null for commands that need none.
    const Library* library = nullptr;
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
};

const std::vector<Command>& commands();
const Command* findCommand(const std::string& name);

// The commands defined in their own units.
Command traceCommand();
Command demoCommand();

// Changes into the configuration directory (when one is given) and loads
// the variant's library there; throws UsageError when it cannot.
void loadVariant(const GlobalOptions& global, Library& library);

}  // namespace tollrdr::tool

// Setting up the program's replay (see replay_setup.h).
#include "replay_setup.h"

#include <cstdio>

namespace tollrdr::sim::app {

std::unique_ptr<Replay> startReplay(const ProgramOptions& o, const World* world, Simulator& sim,
                                    SessionLog& log) {
    const bool fromScenario = world != nullptr && world->replay().has_value();
    if (!o.replay && !fromScenario) {
        if (o.replayHandle || o.replayTiming || o.replayStrict) {
            throw std::runtime_error(
                "--replay-handle, --replay-timing and --replay-strict need --replay TRACE or a "
                "scenario with [exchange] sections");
        }
        return nullptr;
    }
    if (o.replay && fromScenario) {
        throw std::runtime_error(
            "--replay and a scenario with [exchange] sections exclude each "
            "other");
    }
    // A trace file's exchanges are read as the replay comes to them.
    std::unique_ptr<ReplayTraceFile> trace;
    ReplayScript fromWorld;
    if (o.replay) {
        ReplaySelection selection;
        selection.handle = o.replayHandle;
        try {
            trace = std::make_unique<ReplayTraceFile>(*o.replay, selection);
        } catch (const ReplayError& e) {
            throw std::runtime_error(std::string("--replay: ") + e.what());
        }
    } else {
        if (o.replayHandle) {
            throw std::runtime_error("--replay-handle: a scenario's exchanges are of one handle");
        }
        fromWorld = *world->replay();
    }
    ReplayScript& script = trace ? trace->script() : fromWorld;
    const size_t exchanges = trace ? trace->exchanges() : fromWorld.steps.size();
    script.timing = script.timing || o.replayTiming;
    script.strict = script.strict || o.replayStrict;

    auto say = [&log](const std::string& line) {
        std::fprintf(stderr, "tollrdr-sim: %s\n", line.c_str());
        log.event(line);
    };
    for (const std::string& n : script.notes) say("replay: " + n);
    say("replay: handle " + std::to_string(script.handle) + " of " + script.source + ", " +
        std::to_string(exchanges) + " exchanges" +
        (script.timing ? ", with the trace's timing" : "") + (script.strict ? ", strict" : ""));
    auto replay = trace ? std::make_unique<Replay>(std::move(trace), say)
                        : std::make_unique<Replay>(std::move(fromWorld), say);
    replay->install(sim);
    return replay;
}

}  // namespace tollrdr::sim::app

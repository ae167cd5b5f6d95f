// The tollrdr-sim program's replay: a trace file (--replay TRACE) or a
// scenario's [exchange] sections played back by the simulator
// (tollrdr_sim/replay.h), with the program's options for handle, timing
// and strictness.
//
// What the replay says (divergences, the trace's unreadable lines, the
// events it plays) goes to standard error, always, and to the session log
// as events, so that nothing the lane meets differently passes unsaid.
//
// Threads: startReplay() runs on the main thread before the simulator
// starts; the replay then runs on the simulator's thread.
#pragma once

#include <memory>

#include "scenario.h"
#include "session_log.h"
#include "sim_options.h"
#include "tollrdr_sim/replay.h"
#include "tollrdr_sim/simulator.h"

namespace tollrdr::sim::app {

// The replay the options and the scenario ask for, installed on the
// simulator; null when they ask for none. Throws std::runtime_error saying
// why when the trace cannot be replayed or the options do not fit.
std::unique_ptr<Replay> startReplay(const ProgramOptions& options, const World* world,
                                    Simulator& sim, SessionLog& log);

}  // namespace tollrdr::sim::app

// Playing a reader back from a replay script (replay_script.h): the
// simulator answers each request the lane sends as the reader in the trace
// did.
//
// Requests are matched in order: the next request must be the script's
// next exchange, byte for byte, except for the bytes the trace hid (a
// sector key), which match anything. A match is answered as the trace
// shows: its response records with their return codes and chaining, or no
// answer at all, the reader's reset requests, the frames it missed, its
// silences. A request that matches the exchange after the next one makes
// the replay skip the next one (the lane no longer sends it, or sent
// another request in its place), and says so. Any other request, and every
// request once the script is played out, is told on the notes and answered
// by the simulator's own model (reader_model.h, the handler's
// fall-through) or, in strict mode, not at all; the script waits at the
// same exchange.
//
// Times. With `timing` every answer and every reset comes as long after
// the request as in the trace (a slow card is slow again). Without it the
// answers come at once, except what decided a call's outcome in the field:
// an answer that came after the lane's 3 s time-out keeps its lateness,
// resets and silences keep their time after the answer before them (or the
// request).
//
// Link events act on the lane's next request frames: `lost` drops that
// many of its data frames (the lane sends them again after an enquiry),
// `silentMs` drops every frame from its first one on for that long. An
// exchange that got no answer in the field is played out when its silence
// begins (the lane's restarted link dropped that request); one that did is
// answered when the lane sends the request again after the silence.
//
// Limits: link events between two calls (a reset the reader sent while
// the lane was idle) come at their time after the earlier request; a lane
// that calls sooner or later than in the field meets them elsewhere in its
// calls. Frames the reader itself had to send again are not repeated.
//
// Threads: install() on any thread; the simulator's thread then runs the
// replay through its handler and frame filter. progress() may be called
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tollrdr_sim/replay_script.h"
#include "tollrdr_sim/simulator.h"

namespace tollrdr::sim {

class Replay {
public:
    // `note` gets one line for each divergence and each notable event
    // ("replay: ..."); it runs on the simulator's thread.
    using Note = std::function<void(const std::string& line)>;

    struct Progress {
        size_t played = 0;    // exchanges done so far (played, or skipped past)
        size_t total = 0;     // exchanges of the script
        size_t diverged = 0;  // requests the script did not hold
    };

    Replay(ReplayScript script, Note note);
    // A trace file's exchanges, read from it as the lane's requests come.
    Replay(std::unique_ptr<ReplayTraceFile> trace, Note note);
    ~Replay();
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    // Takes over the simulator's handler and frame filter (the reader
    // model still answers what the replay passes on); with a script whose
    // reader starts the handshake, also sets the active handshake.
    void install(Simulator& sim);

    Progress progress() const;
    // From a trace file: the script without its steps.
    const ReplayScript& script() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tollrdr::sim

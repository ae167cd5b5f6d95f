// Playing a reader back from a replay script (see replay.h).
#include "tollrdr_sim/replay.h"

#include <deque>
#include <mutex>
#include <vector>

#include "tollrdr_sim/reader_link.h"
#include "tollrdr_sim/record_text.h"

namespace tollrdr::sim {
namespace {

std::string what(const ReplayStep& s) { return describeRequest(s.request) + " (" + s.where + ")"; }

}  // namespace

struct Replay::State {
    ReplayScript script;  // from a trace file: without its steps (`trace` has them)
    std::unique_ptr<ReplayTraceFile> trace;
    // From a trace file: the exchanges read so far that may still be played,
    // the first of them exchange number `windowStart`.
    std::deque<ReplayStep> window;
    size_t windowStart = 0;
    size_t total = 0;
    Note note;
    Simulator* sim = nullptr;

    mutable std::mutex mutex;
    // Index of the exchange expected next; it equals steps.size() once the script is played out,
    // so it must be compared with that before it is used.
    size_t cursor = 0;
    size_t diverged = 0;
    int dropBudget = 0;
    long long armedSilenceMs = 0;
    Clock::time_point silentUntil{};

    // Exchange i, for i the cursor or the one after it; null past the end.
    // From a trace file the exchanges are read as the replay comes to them
    // (references stay valid while the cursor stays).
    const ReplayStep* at(size_t i) {
        if (!trace) return i < script.steps.size() ? &script.steps[i] : nullptr;
        while (windowStart + window.size() <= i) {
            std::optional<ReplayStep> s = trace->next();
            if (!s) return nullptr;
            window.push_back(std::move(*s));
        }
        while (windowStart < cursor) {
            window.pop_front();
            ++windowStart;
        }
        return &window[i - windowStart];
    }

    // Call this without the mutex held. onRequest() and onFrame() gather their lines under the
    // lock and pass them on after it, so a note that asks for progress() does not block on the
    // same mutex.
    void tell(const std::vector<std::string>& lines) const {
        if (!note) return;
        for (const std::string& l : lines) note(l);
    }

    // Link events of the exchange now next apply to the lane's next frames.
    void arm() {
        const ReplayStep* next = at(cursor);
        dropBudget = next ? next->lost : 0;
        armedSilenceMs = next ? next->silentMs : 0;
    }

    // Moves on from an exchange just played; a line when it was the last.
    void advance(std::vector<std::string>& lines) {
        ++cursor;
        arm();
        if (cursor == total) {
            lines.push_back("replay: all " + std::to_string(total) + " exchanges of " +
                            script.source + " played");
        }
    }

    void schedule(const ReplayStep& step, std::vector<std::string>& lines) {
        const Clock::time_point base = Clock::now();
        long long at = 0, previous = 0;
        for (const ReplayAction& a : step.actions) {
            // With timing on, actions keep their times from the trace. With it off, an answer
            // faster than kLaneTimeoutMs adds no wait, while resets and slower answers keep their
            // gap to the action before. A response at 40 and a reset at 300 then run at 0 and 260.
            if (script.timing) {
                at = a.afterMs;
            } else if (a.kind != ReplayAction::Kind::Respond || a.afterMs >= kLaneTimeoutMs) {
                at += a.afterMs - previous;
            }
            // Updated even when no wait was added, so the next gap is measured between neighbours
            // in the trace.
            previous = a.afterMs;
            const Clock::time_point due = base + std::chrono::milliseconds(at);
            if (a.kind == ReplayAction::Kind::Respond) {
                sim->sendPackets(a.packets(), due);
            } else {
                lines.push_back("replay: the reader resets the link " + std::to_string(at) +
                                " ms after " + what(step) + ", as in the trace");
                // A local copy lets the lambda hold the Simulator pointer by itself, without
                // referring to this State or to the step.
                Simulator* s = sim;
                sim->runAt(due, [s] { s->sendResetRequest(); });
            }
        }
        if (!step.answered()) {
            lines.push_back("replay: no answer to " + what(step) +
                            ", as in the trace (the lane's call times out)");
        }
    }

    std::optional<Bytes> onRequest(const Bytes& request) {
        std::vector<std::string> lines;
        std::optional<Bytes> answer;
        {
            std::lock_guard lock(mutex);
            const ReplayStep* const current = at(cursor);
            const bool more = current != nullptr;
            const bool next = more && current->matches(request);
            const ReplayStep* const following = more && !next ? at(cursor + 1) : nullptr;
            const bool afterNext = following != nullptr && following->matches(request);
            if (afterNext) {
                // The lane no longer sends the next exchange's request (or
                // sent another in its place): the replay moves past it.
                lines.push_back("replay: the lane skipped the trace's request " + what(*current));
                ++cursor;
            }
            if (next || afterNext) {
                const ReplayStep& step = *at(cursor);
                schedule(step, lines);
                advance(lines);
                answer = Bytes{};  // the scheduled packets answer
            } else {
                ++diverged;
                std::string line = "replay: the lane sent " + describeRequest(request);
                line += more ? ", not the trace's next request " + what(*current)
                             : ", after the trace's last exchange";
                line += script.strict ? ": refused, no answer (strict replay)"
                                      : ": answered by the simulator's own model";
                lines.push_back(line);
                if (script.strict) answer = Bytes{};
            }
        }
        tell(lines);
        return answer;
    }

    bool onFrame(const uint8_t* frame, size_t len) {
        std::vector<std::string> lines;
        bool take = true;
        {
            std::lock_guard lock(mutex);
            const Clock::time_point now = Clock::now();
            const bool data = len > 0 && (frame[0] & kCtrlClassMask) == kCtrlData;
            if (now < silentUntil) {
                take = false;
            } else if (data && armedSilenceMs > 0) {
                const ReplayStep& step = *at(cursor);
                silentUntil = now + std::chrono::milliseconds(armedSilenceMs);
                armedSilenceMs = 0;
                dropBudget = 0;  // the silence misses the frames
                lines.push_back("replay: the reader falls silent for " +
                                std::to_string(step.silentMs) + " ms at the lane's request " +
                                what(step) + ", as in the trace");
                take = false;
                // Unanswered in the field, the request went with the lane's
                // restarted link: the next request is the next exchange's.
                // Otherwise it comes again when the silence ends.
                if (!step.answered()) advance(lines);
            } else if (data && dropBudget > 0) {
                --dropBudget;
                lines.push_back(
                    "replay: the reader misses a frame of the lane's next request, as in the "
                    "trace (the lane sends it again after an enquiry)");
                take = false;
            }
        }
        tell(lines);
        return take;
    }
};

Replay::Replay(ReplayScript script, Note note) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    state_->total = state_->script.steps.size();
    state_->note = std::move(note);
    state_->arm();
}

Replay::Replay(std::unique_ptr<ReplayTraceFile> trace, Note note)
    : state_(std::make_shared<State>()) {
    state_->script = trace->script();
    state_->total = trace->exchanges();
    state_->trace = std::move(trace);
    state_->note = std::move(note);
    state_->arm();
}

Replay::~Replay() = default;

void Replay::install(Simulator& sim) {
    {
        std::lock_guard lock(state_->mutex);
        // Set before the handler is installed, because schedule() sends through this pointer. The
        // simulator is not owned.
        state_->sim = &sim;
    }
    std::shared_ptr<State> s = state_;
    sim.setHandler([s](const Bytes& request) { return s->onRequest(request); });
    sim.setFrameFilter([s](const uint8_t* frame, size_t len) { return s->onFrame(frame, len); });
    if (s->script.readerStartsHandshake) sim.setActiveHandshake(true);
}

Replay::Progress Replay::progress() const {
    std::lock_guard lock(state_->mutex);
    return {state_->cursor, state_->total, state_->diverged};
}

// Needs no lock: the script is not changed after the constructor.
const ReplayScript& Replay::script() const { return state_->script; }

}  // namespace tollrdr::sim

// What a replayed reader does: the exchanges of one handle taken from a
// trace file (or from a scenario's [exchange] sections), each a request the
// lane sent and what the reader did about it, with the times it took.
//
// Built from a trace (trace_reader.h) by buildReplayScript():
//   - every request record the lane sent starts an exchange; what the
//     reader did until the lane's next request belongs to it: each response
//     record (the packets as the reader chained them, the time after the
//     request), each reset request the reader sent while the link was up;
//   - no response at all: the reader never answered (the call timed out);
//   - `lost`: data frames of the request the lane had to send again after
//     an enquiry (the reader had not taken them);
//   - `silentMs`: the reader sent nothing at all after the request while
//     the lane kept asking (its enquiries went unanswered, or it started its
//     link again): the reader was silent for that long (the frames the lane
//     resent meanwhile are the silence's, not `lost`);
//   - a reset request from the reader while the link was down, before the
//     first exchange, means the reader starts the handshake itself.
// The reader's own link work (acknowledgements, enquiries, resending a
// frame the lane missed) is left to the simulator's link; resent frames of
// the reader are noted, not replayed.
//
// The same script reads and writes as scenario sections (one source for the
// format):
//
//   [replay]
//   source = field.log          where it came from (shown in notes)
//   handle = 1
//   timing = no                 yes: delays as in the trace (--replay-timing)
//   strict = no                 yes: a request the script does not hold gets
//                               no answer (--replay-strict)
//   handshake = lane            reader: the reader starts the handshake
//
//   [exchange]                  one per request, in order
//   request = 91 04 ** ** ** ** ** ** 00    ** is a byte the trace hid (a key):
//                                           any byte matches there
//   response = 91 04            a response record (repeatable, in order)
//   delay-ms = 12               ... sent this long after the request
//   parts = 252 252 10          ... as these packets (when not the usual split)
//   reset-ms = 3010             the reader sends a reset request this long after
//                               the request (repeatable)
//   lost = 1                    the reader does not take the first data frame
//   silent-ms = 4500            the reader takes and says nothing for this long
//
// An exchange without a response line gets no answer.
//
// Threads: plain data and functions, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tollrdr_sim/trace_reader.h"

namespace tollrdr::sim {

using ReplayBytes = std::vector<uint8_t>;

// A trace or a script that cannot be replayed as asked (no such handle, a
// bad time); the message says why.
class ReplayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long the lane waits for a response: an answer later than this came
// after its call had failed.
inline constexpr long long kLaneTimeoutMs = 3000;
// Bounds of the script's numbers (a day; a hundred resent frames).
inline constexpr long long kMaxReplayMs = 24LL * 3600 * 1000;
inline constexpr int kMaxLostFrames = 100;

struct ReplayAction {
    enum class Kind { Respond, Reset };
    Kind kind = Kind::Respond;
    long long afterMs = 0;      // after the request
    ReplayBytes record;         // Respond: the response record
    std::vector<size_t> parts;  // Respond: packet lengths; empty for the usual split
    std::string where;          // "field.log:42"

    // Respond: the packets that carry the record, as `parts` says (the
    // usual split when it is empty or does not fit the record).
    std::vector<ReplayBytes> packets() const;
};

struct ReplayStep {
    ReplayBytes request;
    std::vector<bool> hidden;  // request bytes the trace hid; empty when none
    int lost = 0;
    long long silentMs = 0;
    std::vector<ReplayAction> actions;  // in time order
    // Where it came from, for notes and comments.
    std::string where;  // "field.log:40" or "case.ini:12"
    std::string stamp;  // the request's time stamp in the trace
    long long timeMs = 0;
    std::string call;  // the lane's call line before it ("Handle 1 : ReadBlock 0 4")

    bool matches(const ReplayBytes& request) const;
    bool answered() const;
};

struct ReplayScript {
    std::string source;
    int handle = 0;
    bool timing = false;
    bool strict = false;
    bool readerStartsHandshake = false;
    std::vector<ReplayStep> steps;
    // What the trace held that is not replayed or not read, each naming
    // its place ("field.log:17: Recv line cut before the end of its frame").
    std::vector<std::string> notes;
};

// Which part of a trace to take.
struct ReplaySelection {
    std::optional<int> handle;  // default: the only handle, or the first one
    // Request times, inclusive, as parseReplayTime() reads them.
    std::optional<std::string> from, to;
};

// The handles a trace's events name, in order of first appearance.
std::vector<int> traceHandles(const std::vector<TraceEvent>& events);

// The script of one handle. `source` names the file in notes. Throws
// ReplayError when the handle asked for is not in the trace, or the trace
// holds no handle at all.
ReplayScript buildReplayScript(const std::vector<TraceEvent>& events,
                               const std::vector<std::string>& traceNotes,
                               const std::string& source, const ReplaySelection& selection);

// Reads a trace file and builds the script; throws ReplayError when the
// file cannot be read.
ReplayScript loadReplayScript(const std::string& path, const ReplaySelection& selection);

// The script of loadReplayScript() for a trace that may be long: its
// exchanges are read from the file as they are asked for, so that the
// memory needed does not grow with the trace (lane traces only grow).
// Opening reads the file through once for what must be known before the
// first exchange: the handle, the notes, the reader's handshake, the
// number of exchanges; it throws ReplayError as loadReplayScript() does.
// next() then reads the file again, exchange by exchange, up to where that
// first reading ended (a trace still being written gains no exchanges).
class ReplayTraceFile {
public:
    ReplayTraceFile(const std::string& path, const ReplaySelection& selection);
    ~ReplayTraceFile();
    ReplayTraceFile(const ReplayTraceFile&) = delete;
    ReplayTraceFile& operator=(const ReplayTraceFile&) = delete;

    // The script without its steps.
    ReplayScript& script() { return script_; }
    const ReplayScript& script() const { return script_; }
    size_t exchanges() const { return exchanges_; }
    // The time stamps of the first and the last exchange.
    const std::string& firstStamp() const { return firstStamp_; }
    const std::string& lastStamp() const { return lastStamp_; }

    // The next exchange, in order; nullopt after the last one.
    std::optional<ReplayStep> next();

private:
    struct Reading;

    std::string path_;
    ReplaySelection selection_;
    ReplayScript script_;
    size_t exchanges_ = 0;
    std::string firstStamp_, lastStamp_;
    uint64_t length_ = 0;  // the bytes the first reading took
    std::unique_ptr<Reading> reading_;
};

// A --from/--to time: "yyyy-mm-dd hh:mm:ss[.mmm]", "yyyy-mm-dd hh:mm",
// "yyyy-mm-dd" (the tool's own time format), the same in the trace's order
// ("dd/mm/yy hh:mm:ss[.mmm]" ...), or a time of day alone
// ("hh:mm[:ss[.mmm]]") when the trace's requests lie on one day.
// Throws ReplayError saying what is wrong.
long long parseReplayTime(const std::string& text, const std::vector<TraceEvent>& events,
                          bool endOfRange);

// The script as scenario sections ([replay] and one [exchange] each).
std::string replayScenarioText(const ReplayScript& script);
// The same in parts, for a script written as it is read: the comments and
// the [replay] section (`exchanges` of them, from `firstStamp` to
// `lastStamp`), then each exchange's section.
std::string replayScenarioHead(const ReplayScript& script, size_t exchanges,
                               const std::string& firstStamp, const std::string& lastStamp);
std::string replayExchangeText(const ReplayStep& step);

// Reads the settings of [replay] and [exchange] sections, line by line, for
// the scenario parser. Each call throws std::invalid_argument with what is
// wrong; the scenario parser adds the file and line.
class ReplaySectionReader {
public:
    void startReplay();
    void startExchange(const std::string& where);
    void replaySetting(const std::string& key, const std::string& value);
    void exchangeSetting(const std::string& key, const std::string& value);
    // Checks the last exchange; throws as the settings do.
    void endExchange();
    bool any() const { return replaySection_ || !script_.steps.empty(); }
    ReplayScript take();

private:
    ReplayScript script_;
    bool replaySection_ = false;
    bool open_ = false;
};

}  // namespace tollrdr::sim

// Reading a communication trace file: the one reading of the trace format,
// shared by the tollrdr tool's decoder and the simulator's replay.
//
// Every line of a trace is "dd/mm/yy hh:mm:ss.mmm message". At level 2 the
// messages include one "Send(NN):" line per frame the lane wrote and one
// "Recv(NN):" line per good frame it received, as byte tokens: <STX>, <DLE>,
// <ETX>, two hex digits, and "**" for each wire byte of a sector key the
// library hid (the key field of block requests, stuffing included). The
// reader turns each frame line back into wire bytes, removes the stuffing,
// checks the checksum (not where key bytes are hidden), splits link control
// frames from data frames, recognises a data frame written again after an
// enquiry, and joins chained packets (0xBC parts) into whole records.
//
// The trace writes identical consecutive messages of one link once. A frame
// the lane sent again right after itself, with nothing between, therefore
// shows once; since an enquiry line always comes between a frame and its
// resending, a resent data frame still shows as a second line. A new data
// frame is told from a resent one by its sequence bit and its bytes; a
// link reset (reset request or answer) starts both directions afresh.
//
// Handles. Frame lines carry no handle. They are attributed by the call
// lines around them:
//   - a line "Handle N : ..." makes N the current handle; the frame lines
//     after it belong to N;
//   - a line "Logfile:NAME Opened For Trace" starts a reader's trace: the
//     frame lines after it, up to the next "Handle N : ..." line, belong to
//     that line's handle (the library names the handle only once the link
//     is up, so the opening handshake is written before it);
//   - after "Trace To File is OFF" the frames wait for the next call line
//     in the same way; a link that closes before any call line names it
//     (it never came up) leaves its frames with no handle.
// This is exact while the lane calls one reader at a time. When several
// readers trace into one file and their calls overlap in time, their frame
// lines interleave and cannot be told apart: the reader says so in its
// notes (a call of another handle beginning while one waits for its
// answer, or a second reader's trace starting while one is open), and
// attributes such frames to the handle of the latest call line.
//
// Every line is read within its bounds, whatever it holds; a chained record
// that would grow past kMaxChainedRecord is dropped as a problem.
//
// Threads: a TraceReader is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace tollrdr::sim {

// One item of a trace, in file order.
struct TraceEvent {
    enum class Kind {
        Message,  // an event line of the library ("Handle 1 : JT_OpenReader COM1")
        Link,     // a link control frame: reset request or answer, acknowledge, enquiry
        Record,   // a whole record (chained packets joined)
        Resent,   // a data frame written again: the same frame as the one before
        Problem,  // a line or frame that could not be read
    };
    // Message: which of the library's own lines it is.
    enum class Line {
        Other,
        Call,    // "Handle N : ...", a call of the lane
        Opened,  // "Logfile:NAME Opened For Trace", a reader's trace starting
        Closed,  // "Trace To File is OFF"
    };
    Kind kind = Kind::Message;
    Line message = Line::Other;
    size_t line = 0;              // 1-based line of the file (of the last part, for a record)
    std::string stamp;            // the time stamp as written; empty for a line without one
    long long timeMs = 0;         // the stamp in milliseconds (local time), for differences
    long long firstMs = 0;        // a record: the time of its first part
    bool sent = true;             // a Send line (from the lane) or a Recv line (from the reader)
    int handle = 0;               // the handle the line is attributed to; 0 when none is known
    std::string text;             // Message: the message; Problem: what is wrong
    uint8_t control = 0;          // Link, Resent: the control byte
    std::vector<uint8_t> record;  // Record: its bytes (hidden bytes are 0); Resent: the payload
    std::vector<bool> hidden;     // Record: the bytes the trace hid; empty when none was
    std::vector<size_t> parts;    // Record: the length of each packet as it came

    bool isHidden(size_t i) const { return i < hidden.size() && hidden[i]; }
    bool masked() const;
};

class TraceReader {
public:
    // Reads one line of the file; a CR LF or LF at its end is ignored.
    void line(const std::string& text);
    // Every event so far, in file order. Frames whose handle is named by a
    // later call line have handle 0 until that line has been read.
    const std::vector<TraceEvent>& events() const { return events_; }
    // Moves the events read so far out, so that a reader of a long or live
    // trace keeps its memory flat; events still waiting for their call
    // line keep handle 0.
    std::vector<TraceEvent> take();
    // Moves out the events read so far whose handle is settled: every one
    // before the first that still waits for its call line. A reader of one
    // handle in a long trace keeps its memory flat with it, and sees the
    // handles readTrace() would give.
    std::vector<TraceEvent> takeSettled();
    // What the reader noticed about the file as a whole (overlapping
    // readers), each naming its line.
    const std::vector<std::string>& notes() const { return notes_; }
    size_t lines() const { return lineNo_; }

private:
    struct Frame {
        uint8_t ctrl = 0;
        std::vector<uint8_t> payload;
        std::vector<bool> hidden;
        bool masked = false;
    };
    struct Direction {
        std::vector<uint8_t> pending;  // chained parts so far (first part whole)
        std::vector<bool> pendingHidden;
        std::vector<size_t> parts;
        long long firstMs = 0;
        std::optional<std::vector<uint8_t>> lastData;  // the last data frame's payload
        int lastSeq = -1;
    };

    void message(const std::string& stamp, long long ms, const std::string& text);
    void frameLine(bool sent, const std::string& stamp, long long ms, const std::string& tokens);
    void dataFrame(bool sent, const std::string& stamp, long long ms, const Frame& frame);
    void linkFrame(bool sent, const std::string& stamp, long long ms, uint8_t ctrl);
    void restart();
    void dropOversized(Direction& d, const std::string& stamp, long long ms, bool sent);
    void add(TraceEvent event);
    TraceEvent stamped(TraceEvent::Kind kind, const std::string& stamp, long long ms, bool sent);

    size_t lineNo_ = 0;
    Direction host_, reader_;
    int current_ = 0;              // the handle of the latest call line; 0 after a trace opened
    std::vector<size_t> waiting_;  // events whose handle the next call line names
    int openTraces_ = 0;
    bool overlapNoted_ = false;
    bool answerDue_ = false;  // the current handle sent a request not answered yet
    std::vector<TraceEvent> events_;
    std::vector<std::string> notes_;
};

// Reads a whole stream.
std::vector<TraceEvent> readTrace(std::istream& in, std::vector<std::string>* notes = nullptr);

// "24/12/26 17:38:15.717" -> milliseconds (the same scale as timeMs), or
// nullopt when the text is not a time stamp of that form.
std::optional<long long> parseStamp(const std::string& text);

}  // namespace tollrdr::sim

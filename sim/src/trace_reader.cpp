// Reading communication trace files (see trace_reader.h).
#include "tollrdr_sim/trace_reader.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "tollrdr_sim/frame_codec.h"
#include "tollrdr_sim/packet_chain.h"
#include "tollrdr_sim/reader_link.h"

namespace tollrdr::sim {
namespace {

// Turns a text trace of a link between a host and its readers into a list of events. Each line is
// split into stamp and message; a Send or Recv line is decoded from tokens to wire bytes and from
// bytes to checked frames, which become link events or data, with chained parts joined into one
// record. Other messages supply the handle that frames are attributed to. Lines must be fed in
// file order, because duplicate detection, chaining and attribution all rest on state carried from
// line to line.
constexpr size_t kKeyBytes = 6;         // a hidden sector key is six value bytes
constexpr size_t kStampLength = 21;     // "dd/mm/yy hh:mm:ss.mmm"
constexpr size_t kMaxQuotedLine = 200;  // of a line that is not a trace line
constexpr char kOpenedSuffix[] = " Opened For Trace";
constexpr char kClosedMessage[] = "Trace To File is OFF";

// One byte as it stood on the line, stuffing still included. A masked byte was printed as "**", so
// its value of 0 is only a placeholder.
struct WireByte {
    uint8_t value = 0;
    bool masked = false;
};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(int y, int m, int d) {
    // The year is counted from March, so a leap day falls at the end of it. For 1970-01-01 this
    // gives y = 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<long long>(era) * 146097 + doe - 719468;
}

// Reads exactly n decimal digits starting at position at. It fails on a shorter string or any
// other character, and out may then hold a partial number.
bool digits(const std::string& s, size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// The tokens of a frame line back into wire bytes; false when a token is
// not one the trace writes.
bool wireBytes(const std::string& tokens, std::vector<WireByte>& out) {
    size_t i = 0;
    while (i < tokens.size()) {
        if (tokens[i] == ' ' || tokens[i] == '\t') {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < tokens.size() && tokens[end] != ' ' && tokens[end] != '\t') ++end;
        const std::string t = tokens.substr(i, end - i);
        i = end;
        // The control tokens become plain bytes here. Whether one is a delimiter or a stuffed
        // value is decided later, in frames().
        if (t == "<STX>") {
            out.push_back({kStx, false});
        } else if (t == "<ETX>") {
            out.push_back({kEtx, false});
        } else if (t == "<DLE>") {
            out.push_back({kDle, false});
        } else if (t == "**") {
            out.push_back({0, true});
        } else if (t.size() == 2 && std::isxdigit(static_cast<unsigned char>(t[0])) &&
                   std::isxdigit(static_cast<unsigned char>(t[1]))) {
            out.push_back({static_cast<uint8_t>(std::stoi(t, nullptr, 16)), false});
        } else {
            return false;
        }
    }
    return true;
}

// A frame with its stuffing removed. payload and hidden must stay the same length, since
// dataFrame() cuts and joins both by the same offsets.
struct FoundFrame {
    uint8_t ctrl = 0;
    std::vector<uint8_t> payload;
    std::vector<bool> hidden;
    bool masked = false;
};

// The receiver of the line protocol over a line's bytes: every frame whose
// checksum matches (or could not be checked because key bytes are hidden).
// A run of hidden bytes stands for the six key bytes, stuffing included.
std::vector<FoundFrame> frames(const std::vector<WireByte>& wire, bool& cut) {
    // The states follow the frame's layout: STX, a length, that many data bytes, a checksum, ETX.
    // The length counts the control byte too.
    enum class State { Hunt, Len, Data, Check, End };
    std::vector<FoundFrame> out;
    State state = State::Hunt;
    bool dle = false;
    size_t count = 0;
    uint8_t sum = 0;
    FoundFrame frame;  // the control byte goes first into the payload
    auto reset = [&] {
        state = State::Hunt;
        dle = false;
    };
    for (size_t i = 0; i < wire.size(); ++i) {
        const WireByte w = wire[i];
        if (w.masked) {
            // The whole run is taken in one step; i stops on its last byte because the loop adds
            // one more.
            size_t run = 0;
            while (i + run < wire.size() && wire[i + run].masked) ++run;
            i += run - 1;
            // Hidden bytes are accepted only among the data; anywhere else the frame is given up.
            if (state != State::Data) {
                reset();
                continue;
            }
            // Stuffing can make the run longer than the key. With a run of 7 and count at 10, six
            // zero placeholders are stored and count drops to 4. The count test keeps a run from
            // going past the announced length.
            size_t values = std::min(run, kKeyBytes);
            for (; values > 0 && count > 0; --values, --count) {
                frame.payload.push_back(0);
                frame.hidden.push_back(true);
            }
            // The sum can't include the hidden values, so this flag makes the Check state accept
            // any checksum.
            frame.masked = true;
            dle = false;
            if (count == 0) state = State::Check;
            continue;
        }
        const uint8_t b = w.value;
        if (state == State::Hunt) {
            // The byte after a DLE is skipped, so a stuffed STX in the remains of a broken frame
            // does not start a new one.
            if (dle) {
                dle = false;
            } else if (b == kDle) {
                dle = true;
            } else if (b == kStx) {
                state = State::Len;
            }
            continue;
        }
        if (state == State::End) {
            if (b == kEtx && !frame.payload.empty()) {
                FoundFrame done = frame;
                // The control byte was collected as the first data byte so that it entered the
                // checksum. It is now moved out, and its hidden flag goes with it.
                done.ctrl = done.payload.front();
                done.payload.erase(done.payload.begin());
                done.hidden.erase(done.hidden.begin());
                out.push_back(std::move(done));
            }
            // A DLE in place of the ETX still escapes the byte after it, so the flag is carried
            // into Hunt, past the reset that clears it.
            const bool skipNext = b == kDle;
            reset();
            dle = skipNext;
            continue;
        }
        // The stuffing check of LEN, DATA and CHS.
        if (dle) {
            // After a DLE only the three control values are valid, and the byte then falls through
            // as an ordinary value. Without a DLE, an STX or ETX inside the frame ends the
            // attempt.
            dle = false;
            if (b != kStx && b != kEtx && b != kDle) {
                reset();
                continue;
            }
        } else if (b == kStx || b == kEtx) {
            reset();
            continue;
        } else if (b == kDle) {
            dle = true;
            continue;
        }
        switch (state) {
            case State::Len:
                if (b == 0) {
                    reset();
                    break;
                }
                count = b;
                sum = 0;
                frame = FoundFrame{};
                state = State::Data;
                break;
            case State::Data:
                // The sum is kept modulo 256: data F0 20 adds up to 110 hex, so the checksum must
                // be 10 hex.
                sum = static_cast<uint8_t>(sum + b);
                frame.payload.push_back(b);
                frame.hidden.push_back(false);
                if (--count == 0) state = State::Check;
                break;
            case State::Check:
                if (frame.masked || b == sum) {
                    state = State::End;
                } else {
                    reset();
                }
                break;
            default:
                break;
        }
    }
    // Any state but Hunt means the line ended inside a frame that had begun.
    cut = state != State::Hunt;
    return out;
}

// "Handle 12 : ..." -> 12; 0 for any other message.
int callHandle(const std::string& message) {
    static const std::string kPrefix = "Handle ";
    if (message.rfind(kPrefix, 0) != 0) return 0;
    size_t i = kPrefix.size();
    int n = 0;
    size_t used = 0;
    // Nine digits at most keep n within an int. A tenth digit is left unread, so the separator
    // test below fails and the result is 0.
    while (i < message.size() && std::isdigit(static_cast<unsigned char>(message[i])) && used < 9) {
        n = n * 10 + (message[i] - '0');
        ++i;
        ++used;
    }
    if (used == 0 || message.compare(i, 3, " : ") != 0) return 0;
    return n;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool TraceEvent::masked() const {
    return std::find(hidden.begin(), hidden.end(), true) != hidden.end();
}

// Returns milliseconds since 1970-01-01, taking the stamp as it stands with no time zone and the
// year as 20yy. "01/01/00 00:00:01.500" gives 10957 days, hence 946684801500. Text after the stamp
// is ignored, so line() checks what follows it.
std::optional<long long> parseStamp(const std::string& s) {
    // dd/mm/yy hh:mm:ss.mmm
    int d, mo, y, h, mi, sec, ms;
    if (s.size() < kStampLength || s[2] != '/' || s[5] != '/' || s[8] != ' ' || s[11] != ':' ||
        s[14] != ':' || s[17] != '.' || !digits(s, 0, 2, d) || !digits(s, 3, 2, mo) ||
        !digits(s, 6, 2, y) || !digits(s, 9, 2, h) || !digits(s, 12, 2, mi) ||
        !digits(s, 15, 2, sec) || !digits(s, 18, 3, ms)) {
        return std::nullopt;
    }
    if (d < 1 || d > 31 || mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    return ((daysFromCivil(2000 + y, mo, d) * 24 + h) * 60 + mi) * 60000LL + sec * 1000LL + ms;
}

void TraceReader::line(const std::string& raw) {
    // Counted before anything can return, so that blank lines count too and reported numbers match
    // the file.
    ++lineNo_;
    std::string text = raw;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    const std::optional<long long> ms = parseStamp(text);
    if (!ms || (text.size() > kStampLength && text[kStampLength] != ' ')) {
        if (text.empty()) return;
        // Built by hand and not by stamped(), because there is no valid stamp or time to give it.
        TraceEvent problem;
        problem.kind = TraceEvent::Kind::Problem;
        problem.line = lineNo_;
        problem.handle = current_;
        problem.text =
            "not a trace line: " +
            (text.size() > kMaxQuotedLine ? text.substr(0, kMaxQuotedLine) + "..." : text);
        return add(std::move(problem));
    }
    const std::string stamp = text.substr(0, kStampLength);
    const std::string message = text.size() > kStampLength + 1 ? text.substr(kStampLength + 1) : "";
    const bool send = message.rfind("Send(", 0) == 0;
    const bool recv = message.rfind("Recv(", 0) == 0;
    // What stands between the parenthesis and "):" is not looked at; the tokens start right after
    // the colon. A line without "):" is treated as a message.
    const size_t colon = message.find("):");
    if ((send || recv) && colon != std::string::npos) {
        frameLine(send, stamp, *ms, message.substr(colon + 2));
    } else {
        this->message(stamp, *ms, message);
    }
}

TraceEvent TraceReader::stamped(TraceEvent::Kind kind, const std::string& stamp, long long ms,
                                bool sent) {
    TraceEvent e;
    e.kind = kind;
    e.line = lineNo_;
    e.stamp = stamp;
    e.timeMs = ms;
    e.firstMs = ms;
    e.sent = sent;
    e.handle = current_;
    return e;
}

// Appends an event. One that has no handle yet is also noted in waiting_ by its index, which stays
// valid when events_ grows; the next call line fills the handle in. Message events are not queued
// here.
void TraceReader::add(TraceEvent event) {
    if (event.handle == 0 && event.kind != TraceEvent::Kind::Message) {
        waiting_.push_back(events_.size());
    }
    events_.push_back(std::move(event));
}

void TraceReader::message(const std::string& stamp, long long ms, const std::string& text) {
    TraceEvent e = stamped(TraceEvent::Kind::Message, stamp, ms, true);
    e.text = text;
    if (const int handle = callHandle(text)) {
        // Frame lines carry no handle, so a call of another handle while an answer is due makes
        // attribution uncertain. The flag is shared with the note on overlapping traces below, so
        // whichever comes first silences the other.
        if (current_ != 0 && handle != current_ && answerDue_ && !overlapNoted_) {
            notes_.push_back("line " + std::to_string(lineNo_) + ": a call of handle " +
                             std::to_string(handle) + " began while handle " +
                             std::to_string(current_) +
                             " waited for its answer; frame lines from here on are attributed "
                             "to the latest call line and may belong to either reader");
            overlapNoted_ = true;
        }
        e.message = TraceEvent::Line::Call;
        // Frames seen before the first call line, such as those that set up the link, get their
        // handle here.
        for (size_t i : waiting_) events_[i].handle = handle;
        waiting_.clear();
        // A due answer belonged to the previous handle; a further call of the same handle leaves
        // it due.
        if (handle != current_) answerDue_ = false;
        current_ = handle;
        e.handle = handle;
    } else if (text.rfind("Logfile:", 0) == 0 && endsWith(text, kOpenedSuffix)) {
        if (openTraces_ > 0 && !overlapNoted_) {
            notes_.push_back("line " + std::to_string(lineNo_) +
                             ": a reader's trace starts while another one's is open; frame lines "
                             "are attributed by the call lines between them");
            overlapNoted_ = true;
        }
        e.message = TraceEvent::Line::Opened;
        ++openTraces_;
        current_ = 0;
        answerDue_ = false;
        restart();
        // The trace's start belongs to the reader whose handle comes next
        // (frames still waiting for one were a link that never came up).
        e.handle = 0;
        waiting_.clear();
        // Queued directly because add() does not queue Message events, and this one must get the
        // next handle. The old indexes are dropped first so that earlier frames don't get it as
        // well.
        waiting_.push_back(events_.size());
        events_.push_back(std::move(e));
        return;
    } else if (text == kClosedMessage) {
        e.message = TraceEvent::Line::Closed;
        // A trace may begin in the middle of a session, with a close whose opening was not
        // recorded, so the count stops at 0.
        openTraces_ = std::max(0, openTraces_ - 1);
        // A link closed before it named its handle: it never came up, and
        // its frames belong to no handle.
        if (current_ == 0) waiting_.clear();
        add(std::move(e));
        current_ = 0;
        answerDue_ = false;
        return;
    }
    add(std::move(e));
}

void TraceReader::frameLine(bool sent, const std::string& stamp, long long ms,
                            const std::string& tokens) {
    std::vector<WireByte> wire;
    TraceEvent problem = stamped(TraceEvent::Kind::Problem, stamp, ms, sent);
    const std::string lineName = sent ? "Send" : "Recv";
    if (!wireBytes(tokens, wire)) {
        problem.text = lineName + " line with unknown tokens";
        return add(std::move(problem));
    }
    bool cut = false;
    const std::vector<FoundFrame> found = frames(wire, cut);
    // A problem is reported only when the line held no good frame at all; one good frame is enough
    // to pass over damaged bytes around it.
    if (found.empty()) {
        problem.text = lineName + (cut ? " line cut before the end of its frame"
                                       : " line without a good frame");
        return add(std::move(problem));
    }
    for (const FoundFrame& f : found) {
        if ((f.ctrl & kCtrlClassMask) == kCtrlData) {
            dataFrame(sent, stamp, ms, Frame{f.ctrl, f.payload, f.hidden, f.masked});
        } else {
            linkFrame(sent, stamp, ms, f.ctrl);
        }
    }
}

// A reset request or answer restarts the link: sequence numbers start again
// and chained parts of a record cut by it will never be completed.
void TraceReader::restart() {
    for (Direction* d : {&host_, &reader_}) {
        // With lastData gone, the first data frame after a reset can't pass for a resend, even if
        // its sequence bit and bytes equal those of the last one before it.
        d->lastData.reset();
        d->lastSeq = -1;
        d->pending.clear();
        d->pendingHidden.clear();
        d->parts.clear();
    }
}

void TraceReader::linkFrame(bool sent, const std::string& stamp, long long ms, uint8_t ctrl) {
    if ((ctrl & kCtrlClassMask) == kCtrlReset) {
        // Unfinished chains of both directions are reported before restart() clears the parts they
        // are counted from.
        for (Direction* d : {&host_, &reader_}) {
            if (d->parts.empty()) continue;
            TraceEvent cutChain = stamped(TraceEvent::Kind::Problem, stamp, ms, d == &host_);
            cutChain.text = "chained record cut by a link reset after " +
                            std::to_string(d->parts.size()) + " parts";
            add(std::move(cutChain));
        }
        restart();
        answerDue_ = false;
    }
    TraceEvent e = stamped(TraceEvent::Kind::Link, stamp, ms, sent);
    e.control = ctrl;
    add(std::move(e));
}

// Takes one data frame of one direction: drops a repeat, collects a chained part, or completes a
// record. Each direction has its own sequence and chain state.
void TraceReader::dataFrame(bool sent, const std::string& stamp, long long ms, const Frame& f) {
    Direction& d = sent ? host_ : reader_;
    // The sequence number is a single bit, so it alone can't tell a repeat from a later frame; the
    // payload must be equal too.
    const int seq = f.ctrl & 1;
    // The same frame again (after an enquiry): the other side did not take
    // the first one.
    if (d.lastData && d.lastSeq == seq && *d.lastData == f.payload) {
        TraceEvent again = stamped(TraceEvent::Kind::Resent, stamp, ms, sent);
        again.control = f.ctrl;
        again.record = f.payload;
        return add(std::move(again));
    }
    d.lastData = f.payload;
    d.lastSeq = seq;
    // An empty frame yields no event but has already been remembered, so its repeat is still seen
    // as a resend. The code below relies on a first byte being there.
    if (f.payload.empty()) return;

    if (f.payload[0] == kChainMarker) {
        // Each part's first byte is the marker, so a part adds one byte less than its size.
        if (d.pending.size() + f.payload.size() - 1 > kMaxChainedRecord) {
            return dropOversized(d, stamp, ms, sent);
        }
        if (d.parts.empty()) {
            d.pending = f.payload;
            d.pendingHidden = f.hidden;
            d.firstMs = ms;
        } else {
            d.pending.insert(d.pending.end(), f.payload.begin() + 1, f.payload.end());
            d.pendingHidden.insert(d.pendingHidden.end(), f.hidden.begin() + 1, f.hidden.end());
        }
        d.parts.push_back(f.payload.size());
        return;
    }
    if (!d.parts.empty() && d.pending.size() + f.payload.size() - 1 > kMaxChainedRecord) {
        return dropOversized(d, stamp, ms, sent);
    }
    TraceEvent e = stamped(TraceEvent::Kind::Record, stamp, ms, sent);
    std::vector<bool> hidden;
    if (!d.parts.empty()) {
        // The first part's marker slot takes the last part's real first byte. Parts of 200, 200
        // and 50 bytes give 200 + 199 + 49 = 448 bytes, while e.parts keeps 200, 200, 50.
        e.record = d.pending;
        e.record[0] = f.payload[0];
        e.record.insert(e.record.end(), f.payload.begin() + 1, f.payload.end());
        hidden = d.pendingHidden;
        hidden[0] = false;
        hidden.insert(hidden.end(), f.hidden.begin() + 1, f.hidden.end());
        e.parts = d.parts;
        e.firstMs = d.firstMs;
    } else {
        e.record = f.payload;
        hidden = f.hidden;
    }
    e.parts.push_back(f.payload.size());
    // hidden is filled only when a byte really is hidden; otherwise it stays empty and masked()
    // returns false.
    if (std::find(hidden.begin(), hidden.end(), true) != hidden.end()) e.hidden = std::move(hidden);
    d.pending.clear();
    d.pendingHidden.clear();
    d.parts.clear();
    // A complete record from the host makes an answer due, and one from the reader settles it.
    // Chained parts change nothing until the last one arrives.
    answerDue_ = sent;
    add(std::move(e));
}

// Hands over the events so far and empties the list. Link, chain and handle state stay, so reading
// can go on. The waiting indexes must go, as they would point into the new list; events taken
// without a handle keep 0.
std::vector<TraceEvent> TraceReader::take() {
    std::vector<TraceEvent> out;
    out.swap(events_);
    waiting_.clear();
    return out;
}

std::vector<TraceEvent> TraceReader::takeSettled() {
    const size_t settled = waiting_.empty() ? events_.size() : waiting_.front();
    const auto end = events_.begin() + static_cast<std::ptrdiff_t>(settled);
    std::vector<TraceEvent> out(std::make_move_iterator(events_.begin()),
                                std::make_move_iterator(end));
    events_.erase(events_.begin(), end);
    for (size_t& i : waiting_) i -= settled;
    return out;
}

// Reports the chain and forgets its parts. lastData is kept, so a repeat of the frame that went
// over the limit still counts as a resend.
void TraceReader::dropOversized(Direction& d, const std::string& stamp, long long ms, bool sent) {
    TraceEvent problem = stamped(TraceEvent::Kind::Problem, stamp, ms, sent);
    problem.text =
        "chained record longer than " + std::to_string(kMaxChainedRecord) + " bytes dropped";
    add(std::move(problem));
    d.pending.clear();
    d.pendingHidden.clear();
    d.parts.clear();
}

std::vector<TraceEvent> readTrace(std::istream& in, std::vector<std::string>* notes) {
    TraceReader reader;
    std::string line;
    while (std::getline(in, line)) reader.line(line);
    // notes may be null; otherwise its former contents are replaced, not added to.
    if (notes != nullptr) *notes = reader.notes();
    return reader.events();
}

}  // namespace tollrdr::sim

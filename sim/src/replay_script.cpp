// Replay scripts: built from trace events, written and read as scenario
// sections (see replay_script.h).
#include "tollrdr_sim/replay_script.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "tollrdr_sim/frame_codec.h"
#include "tollrdr_sim/packet_chain.h"
#include "tollrdr_sim/reader_link.h"
#include "tollrdr_sim/record_text.h"

namespace tollrdr::sim {
namespace {

// The LL makes the product a long long from the start; a day is 86,400,000 ms.
constexpr long long kDayMs = 24LL * 3600 * 1000;
// The lane enquires every 200 ms; a reader whose next frame comes this long
// after the first enquiry left at least one more unanswered: it was silent.
constexpr long long kUnansweredEnquiryMs = 150;

// Gives "source:line", the form used in notes and in each step's and action's origin, so that a
// replay message can be traced back to its line.
std::string where(const std::string& source, size_t line) {
    return source + ":" + std::to_string(line);
}

// The packet lengths of the usual split (packet_chain.h).
std::vector<size_t> usualParts(const ReplayBytes& record) {
    // The lengths count the marker or code byte of each packet, as the lengths taken by partsFit()
    // do, so the two can be compared directly.
    std::vector<size_t> out;
    for (const ReplayBytes& p : splitRecord(record)) out.push_back(p.size());
    return out;
}

// Whether packet lengths can carry the record: each packet 1 to 254 bytes,
// the marker or code byte of each one and the bodies adding up.
bool partsFit(const std::vector<size_t>& parts, size_t recordSize) {
    if (parts.empty()) return false;
    size_t bodies = 0;
    for (size_t p : parts) {
        if (p == 0 || p > kMaxFramePayload) return false;
        // The first byte of each packet is a marker or the code and not body. For a 300-byte
        // record, parts of 254 and 47 give bodies of 253 and 46, together 299, and the code byte
        // makes 300. The subtraction can't wrap, as 0 was refused above.
        bodies += p - 1;
    }
    return bodies + 1 == recordSize;
}

// Builds the exchanges of one handle from its events, in order. Only the
// exchange under way is held: the lane's next request (or the end) closes
// it, and it goes to `done`.
class ScriptBuilder {
public:
    using Done = std::function<void(ReplayStep&&)>;

    // The script and the source name are held by reference and must outlive the builder. Notes and
    // the handshake flag go straight into the script; the exchanges go only to `done`.
    ScriptBuilder(ReplayScript& script, const std::string& source, Done done)
        : script_(script), source_(source), done_(std::move(done)) {}

    void event(const TraceEvent& e) {
        // Kept for finish(): when the trace ends with an unanswered request, the time of the last
        // event is all there is to measure the silence by.
        lastMs_ = e.timeMs;
        switch (e.kind) {
            case TraceEvent::Kind::Message:
                if (e.message == TraceEvent::Line::Call) {
                    call_ = e.text;
                } else if (e.message == TraceEvent::Line::Opened) {
                    up_ = false;  // a new link: its handshake comes next
                }
                return;
            case TraceEvent::Kind::Problem:
                script_.notes.push_back(where(source_, e.line) + ": " + e.text);
                return;
            case TraceEvent::Kind::Record:
                // The direction decides: a record sent by the lane opens a new exchange, one from
                // the reader becomes an action of the exchange under way.
                return e.sent ? request(e) : response(e);
            case TraceEvent::Kind::Resent:
                return resent(e);
            case TraceEvent::Kind::Link:
                return e.sent ? hostLink(e) : readerLink(e);
        }
    }

    // Call once after the last event. The last exchange has no following request to close it, so
    // without this call it would never reach `done`.
    void finish() {
        if (step() && !readerSpoke_ && silent(lastMs_)) {
            // At least 1, because a silentMs of 0 means no silence: if the time stamps give 0 or
            // went backwards, the exchange still counts as silent.
            step()->silentMs = std::max<long long>(1, after(lastMs_));
        }
        if (readerResent_ > 0) {
            script_.notes.push_back(source_ + ": the reader sent " + std::to_string(readerResent_) +
                                    " of its frames again (the lane's acknowledgement was lost); "
                                    "the replay's own link does not repeat that");
        }
        if (current_) done_(std::move(*current_));
        current_.reset();
    }

private:
    ReplayStep* step() { return current_ ? &*current_ : nullptr; }

    // Milliseconds since the request, held between 0 and kMaxReplayMs. A negative difference
    // becomes 0, and the note about it is written once, however many stamps are affected.
    long long after(long long ms) {
        const long long d = ms - requestMs_;
        if (d < 0 && !backwardsNoted_) {
            script_.notes.push_back(source_ +
                                    ": the time stamps go backwards (was the clock set?); such "
                                    "delays are taken as 0");
            backwardsNoted_ = true;
        }
        return std::clamp<long long>(d, 0, kMaxReplayMs);
    }

    // An action's time: after the request, and not before the action ahead
    // of it (the file's order stands where the clock went back).
    long long actionAfter(long long ms) {
        // With an action already at 120 ms, a stamp that works out as 80 gives 120, so the times
        // of an exchange's actions never decrease.
        long long t = after(ms);
        if (step() && !step()->actions.empty()) t = std::max(t, step()->actions.back().afterMs);
        return t;
    }

    void request(const TraceEvent& e) {
        ReplayStep s;
        s.request = e.record;
        if (e.masked()) s.hidden = e.hidden;
        s.where = where(source_, e.line);
        s.stamp = e.stamp;
        s.timeMs = e.timeMs;
        s.call = call_;
        // Chain parts sent again were counted before this record was complete, so the count is
        // handed to the new step here and starts again at 0 for the next one.
        s.lost = std::min(pendingLost_, kMaxLostFrames);
        pendingLost_ = 0;
        // The former exchange is complete only now, since until this request any reader event
        // still belonged to it. It has to go out before current_ is overwritten.
        if (current_) done_(std::move(*current_));
        current_ = std::move(s);
        requestMs_ = e.timeMs;
        // The evidence of silence is judged per request, so all three fields start afresh; a
        // leftover enquiry time would make the next exchange look silent.
        readerSpoke_ = false;
        hostRestarted_ = false;
        firstEnquiryMs_.reset();
        up_ = true;
    }

    void response(const TraceEvent& e) {
        // Before anything else, the reader's first sign of life settles whether this exchange had
        // a silence. The time is that of the response's first packet, not of the completed record.
        readerSpeaks(e.firstMs);
        up_ = true;
        if (!step()) {
            script_.notes.push_back(where(source_, e.line) +
                                    ": a response before any request of the handle; not replayed");
            return;
        }
        ReplayAction a;
        a.kind = ReplayAction::Kind::Respond;
        a.afterMs = actionAfter(e.firstMs);
        a.record = e.record;
        // An empty list stands for the usual split, which packets() then works out again. Only an
        // unusual split is stored, and so only that is written to a scenario.
        if (e.parts != usualParts(e.record)) a.parts = e.parts;
        a.where = where(source_, e.line);
        step()->actions.push_back(std::move(a));
    }

    void resent(const TraceEvent& e) {
        // The reader's own repeats don't become actions. They are counted for the note in
        // finish(), and they do show that the reader was not silent.
        if (!e.sent) {
            readerSpeaks(e.timeMs);
            ++readerResent_;
            return;
        }
        // A chain part resent belongs to the request still being sent; the
        // final (or only) packet to the request just made. After a silence
        // the resending is the silence's doing, not a frame lost of its own.
        if (!e.record.empty() && e.record[0] == kChainMarker) {
            ++pendingLost_;
        } else if (step()) {
            if (step()->silentMs == 0) step()->lost = std::min(step()->lost + 1, kMaxLostFrames);
            requestMs_ = e.timeMs;  // the reader's delays count from the copy it took
        }
    }

    void hostLink(const TraceEvent& e) {
        const uint8_t cls = e.control & kCtrlClassMask;
        // Only a reset frame with its low bit clear counts as a request to restart the link;
        // readerLink() makes the same test for the other direction.
        if (cls == kCtrlReset && !(e.control & 1)) {
            up_ = false;
            // A restart after the reader has spoken says nothing about silence, so it is
            // remembered only while the request is still without any sign from the reader.
            if (step() && !readerSpoke_) hostRestarted_ = true;
        } else if (cls == kCtrlEnquiry) {
            // Later enquiries don't move this time: silent() measures from the first one, and a
            // moving start would hide a long silence.
            if (step() && !readerSpoke_ && !firstEnquiryMs_) firstEnquiryMs_ = e.timeMs;
        } else if (cls == kCtrlAck) {
            up_ = true;
        }
    }

    void readerLink(const TraceEvent& e) {
        // Any link frame counts as the reader speaking, an acknowledgement too, so a reader that
        // took the request but answered late isn't recorded as silent.
        readerSpeaks(e.timeMs);
        const uint8_t cls = e.control & kCtrlClassMask;
        if (cls == kCtrlAck) {
            up_ = true;
            return;
        }
        if (cls != kCtrlReset || (e.control & 1)) return;
        // A reset request of the reader.
        if (up_ && step()) {
            // A reset on a link that is up is something the reader did in this exchange, so it is
            // played back as an action at its time.
            ReplayAction a;
            a.kind = ReplayAction::Kind::Reset;
            a.afterMs = actionAfter(e.timeMs);
            a.where = where(source_, e.line);
            step()->actions.push_back(std::move(a));
        } else if (!step()) {
            // A reset before the handle's first request means that the reader opened the handshake
            // itself.
            script_.readerStartsHandshake = true;
        }
        // With the link marked down, the reader's repeated reset requests for the same restart add
        // no further actions until an acknowledgement or a record shows it up again.
        up_ = false;
    }

    void readerSpeaks(long long ms) {
        // Only the first sign after a request counts. Later frames return here and can't change
        // the silence already settled.
        if (!step() || readerSpoke_) return;
        readerSpoke_ = true;
        if (silent(ms)) step()->silentMs = std::max<long long>(1, after(ms));
    }

    // Whether the reader, quiet since the request until `ms`, was silent:
    // the lane restarted its link, or its enquiries went unanswered.
    bool silent(long long ms) const {
        // With the first enquiry at 1000 ms, a reader frame at 1120 is a normal late answer (120
        // ms), while one at 1150 reaches the limit and means silence. A restart by the lane is
        // enough without any enquiry.
        return hostRestarted_ || (firstEnquiryMs_ && ms - *firstEnquiryMs_ >= kUnansweredEnquiryMs);
    }

    ReplayScript& script_;
    const std::string& source_;
    Done done_;
    std::optional<ReplayStep> current_;
    std::string call_;
    bool up_ = false;
    long long requestMs_ = 0;
    long long lastMs_ = 0;
    // Starts as true so that nothing before the first request is taken for a silence; request()
    // clears it.
    bool readerSpoke_ = true;
    bool hostRestarted_ = false;
    std::optional<long long> firstEnquiryMs_;
    int pendingLost_ = 0;
    int readerResent_ = 0;
    bool backwardsNoted_ = false;
};

// Parts of a time given on the command line.
struct TimeParts {
    std::optional<std::string> date;  // "dd/mm/yy"
    int hour = 0, minute = 0, second = 0, milli = 0;
    int given = 0;  // fields of the time given: 0 (date only) to 4
};

// Takes exactly n digits, with no sign or space, and a value up to max: for hours "07" passes,
// while "7" and "24" don't. On false, `out` may hold a partial value and must not be used.
bool number(const std::string& s, size_t n, int max, int& out) {
    if (s.size() != n) return false;
    out = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        out = out * 10 + (c - '0');
    }
    return out <= max;
}

std::optional<TimeParts> timeParts(const std::string& text) {
    TimeParts t;
    std::string clock = text;
    const size_t space = text.find(' ');
    // The length is tested first, so text[2] and text[5] exist. Only the slashes are checked here;
    // whether the date is a real one is left to parseStamp().
    if (text.size() >= 8 && text[2] == '/' && text[5] == '/') {
        t.date = text.substr(0, 8);
        if (space == std::string::npos) {
            // A date alone must be exactly 8 characters. The clock is then empty and `given` stays
            // 0, which replayTime() reads as the whole day.
            if (text.size() != 8) return std::nullopt;
            clock.clear();
        } else {
            if (space != 8) return std::nullopt;
            clock = text.substr(9);
        }
    } else if (space != std::string::npos) {
        // Without a date, a space has no place in the text, so "07:46 " is refused rather than
        // trimmed.
        return std::nullopt;
    }
    if (!clock.empty()) {
        std::string hms = clock, ms;
        const size_t dot = clock.find('.');
        if (dot != std::string::npos) {
            hms = clock.substr(0, dot);
            ms = clock.substr(dot + 1);
        }
        std::vector<std::string> fields;
        std::stringstream in(hms);
        std::string f;
        while (std::getline(in, f, ':')) fields.push_back(f);
        // Hours and minutes are the least a clock time can have; a bare "07" would leave open
        // which field it means.
        if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
        if (!number(fields[0], 2, 23, t.hour) || !number(fields[1], 2, 59, t.minute))
            return std::nullopt;
        t.given = 2;
        if (fields.size() == 3) {
            if (!number(fields[2], 2, 59, t.second)) return std::nullopt;
            t.given = 3;
        }
        if (dot != std::string::npos) {
            // Milliseconds need seconds in front of them: "07:46:10.500" is taken, "07:46.500" is
            // not.
            if (t.given != 3 || !number(ms, 3, 999, t.milli)) return std::nullopt;
            t.given = 4;
        }
    }
    return t;
}

// "91 04 ** ** ** ** ** ** 00": the bytes, each hidden one as **.
std::string hexOf(const ReplayBytes& bytes, const std::vector<bool>& hidden) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        // The mask may be shorter than the bytes or empty; bytes it doesn't cover are written in
        // full.
        out += i < hidden.size() && hidden[i] ? "**" : hexText(&bytes[i], 1);
    }
    return out;
}

// A value for one line of the scenario text.
std::string oneLine(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        // A line break inside a value would end its line, and the rest would be read as a line of
        // its own when the scenario is loaded. Control characters therefore become "?".
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    return out;
}

// Because it never returns, callers such as yesNo() can end with it and need no return value after
// it.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

long long milliseconds(const std::string& key, const std::string& value) {
    // Nine digits at most keep std::stoll within range, so the user gets the message below and not
    // an exception from the conversion. Signs and spaces are refused as well.
    if (value.empty() || value.size() > 9 || !std::all_of(value.begin(), value.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        bad(key + ": a number of milliseconds from 0 to " + std::to_string(kMaxReplayMs));
    }
    const long long v = std::stoll(value);
    if (v > kMaxReplayMs) bad(key + ": at most " + std::to_string(kMaxReplayMs) + " ms");
    return v;
}

bool yesNo(const std::string& key, const std::string& value) {
    std::string v;
    for (char c : value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "yes" || v == "on" || v == "true" || v == "1") return true;
    if (v == "no" || v == "off" || v == "false" || v == "0") return false;
    bad(key + ": yes or no");
}

// Hex bytes with optional spaces; with `stars`, "**" stands for a hidden byte.
ReplayBytes hexBytes(const std::string& key, const std::string& value, bool stars,
                     std::vector<bool>* hidden) {
    ReplayBytes out;
    std::vector<bool> mask;
    std::string pair;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // Spaces may stand between bytes but not within one: "9104" and "91 04" are the same
            // record, "9 104" is an error.
            if (!pair.empty()) bad(key + ": a byte is two hex digits");
            continue;
        }
        pair += c;
        if (pair.size() < 2) continue;
        if (pair == "**" && stars) {
            // A hidden byte is stored as 0 only to keep its place; the mask beside it says that
            // the value isn't known. Both lists grow together, so an index means the same byte in
            // each.
            out.push_back(0);
            mask.push_back(true);
        } else if (std::isxdigit(static_cast<unsigned char>(pair[0])) &&
                   std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            out.push_back(static_cast<uint8_t>(std::stoi(pair, nullptr, 16)));
            mask.push_back(false);
        } else {
            bad(key + ": not hex" + std::string(stars ? " (or ** for a hidden byte)" : "") + ": " +
                value);
        }
        pair.clear();
        // Checked after every byte, so an overlong value is refused at the limit instead of being
        // read to its end first.
        if (out.size() > kMaxChainedRecord) {
            bad(key + ": longer than " + std::to_string(kMaxChainedRecord) + " bytes");
        }
    }
    if (!pair.empty()) bad(key + ": an odd number of hex digits");
    if (out.empty()) bad(key + ": a record of one byte or more");
    if (hidden != nullptr) {
        // A mask without a hidden byte is handed back empty, the same form as a step that never
        // had one.
        if (std::find(mask.begin(), mask.end(), true) != mask.end()) {
            *hidden = std::move(mask);
        } else {
            hidden->clear();
        }
    }
    return out;
}

}  // namespace

std::vector<ReplayBytes> ReplayAction::packets() const {
    // Lengths that don't fit the record are ignored in favour of the usual split. Past this line
    // the bodies add up exactly to the bytes after the code, so the copies below end at the
    // record's end.
    if (parts.empty() || !partsFit(parts, record.size())) return splitRecord(record);
    std::vector<ReplayBytes> out;
    size_t pos = 1;  // the bodies follow the record's code
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t body = parts[i] - 1;
        ReplayBytes p;
        // All packets but the last start with the chain marker, and the last with the record's
        // code. A 300-byte record in parts of 254 and 47 goes out as marker plus bytes 1 to 253,
        // then code plus bytes 254 to 299.
        p.push_back(i + 1 < parts.size() ? kChainMarker : record[0]);
        p.insert(p.end(), record.begin() + static_cast<long>(pos),
                 record.begin() + static_cast<long>(pos + body));
        pos += body;
        out.push_back(std::move(p));
    }
    return out;
}

bool ReplayStep::matches(const ReplayBytes& r) const {
    if (r.size() != request.size()) return false;
    for (size_t i = 0; i < r.size(); ++i) {
        // A hidden byte matches whatever the lane sends, because its value in the trace isn't
        // known. Length and all other bytes must agree.
        if (i < hidden.size() && hidden[i]) continue;
        if (r[i] != request[i]) return false;
    }
    return true;
}

// Only a response counts: an exchange whose sole action is a link reset is still unanswered, and
// its call times out in the replay.
bool ReplayStep::answered() const {
    return std::any_of(actions.begin(), actions.end(),
                       [](const ReplayAction& a) { return a.kind == ReplayAction::Kind::Respond; });
}

std::vector<int> traceHandles(const std::vector<TraceEvent>& events) {
    std::vector<int> out;
    for (const TraceEvent& e : events) {
        // Handle 0 marks events that belong to no handle. The others are listed once each, in the
        // order they first appear.
        if (e.handle != 0 && std::find(out.begin(), out.end(), e.handle) == out.end()) {
            out.push_back(e.handle);
        }
    }
    return out;
}

namespace {
// "2027-01-04 07:46" -> "04/01/27 07:46": an ISO date (this century, as the
// trace's two-digit years are) in the trace's own order; other text as it is.
std::string traceOrderDate(const std::string& text) {
    const auto digits = [&](size_t at, size_t n) {
        // A range that runs past the end is simply "no digits", so short texts can be tested
        // without a length check of their own.
        if (at + n > text.size()) return false;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
        }
        return true;
    };
    if (!digits(0, 4) || text.size() < 10 || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
        !digits(8, 2) || text.compare(0, 2, "20") != 0 || (text.size() > 10 && text[10] != ' ')) {
        return text;
    }
    // The part from position 10 on is empty or starts with the space before the clock, so it can
    // be appended unchanged.
    return text.substr(8, 2) + "/" + text.substr(5, 2) + "/" + text.substr(2, 2) + text.substr(10);
}
}  // namespace

namespace {

// The day a time of day alone (--from 07:46) lies on: the day of the
// trace's first record, of any handle; and whether a record lies on
// another day, when the time of day alone cannot say which.
struct TraceDays {
    std::optional<long long> first;
    std::string firstDay;
    bool several = false;

    void see(const TraceEvent& e) {
        if (e.kind != TraceEvent::Kind::Record || e.stamp.empty() || several) return;
        // Rounds down to midnight, also for times below 0, where % alone gives a negative rest:
        // for -1 ms the rest becomes kDayMs - 1 and the day starts at -kDayMs.
        const long long day = e.timeMs - ((e.timeMs % kDayMs) + kDayMs) % kDayMs;
        if (!first) {
            first = day;
            firstDay = e.stamp.substr(0, 8);
        } else if (day != *first) {
            // Once a second day is seen the answer can't change, so later events are skipped at
            // the top. The first day stays as it was.
            several = true;
        }
    }
};

long long replayTime(const std::string& given, const TraceDays& days, bool endOfRange) {
    const std::string text = traceOrderDate(given);
    const std::optional<TimeParts> t = timeParts(text);
    // An empty text parses to neither a date nor a clock time, so it is refused here as well.
    if (!t || (!t->date && t->given == 0)) {
        throw ReplayError(
            "not a time: " + given +
            " (yyyy-mm-dd hh:mm:ss.mmm, yyyy-mm-dd hh:mm, yyyy-mm-dd, the trace's dd/mm/yy "
            "forms, or hh:mm[:ss[.mmm]])");
    }
    long long dayMs = 0;
    if (t->date) {
        // The date is read by the trace's own stamp parser, which puts the result on the same
        // scale as the timeMs of the events it is compared with.
        const std::optional<long long> d = parseStamp(*t->date + " 00:00:00.000");
        if (!d) throw ReplayError("not a date: " + *t->date + " (dd/mm/yy)");
        dayMs = *d;
    } else {
        if (!days.first) throw ReplayError("the trace holds no record to place " + text + " in");
        if (days.several) {
            throw ReplayError("the trace spans several days (from " + days.firstDay +
                              "): give the date too, as in dd/mm/yy " + text);
        }
        dayMs = *days.first;
    }
    // For 07:46 this is 466 minutes or 27,960 seconds, so 27,960,000 ms after midnight.
    long long ms = dayMs + ((t->hour * 60LL + t->minute) * 60 + t->second) * 1000 + t->milli;
    if (endOfRange) {
        // The end of a range includes the whole unit given, looked up by the number of fields: a
        // date runs to its last millisecond, 07:46 to 07:46:59.999, 07:46:10 to 07:46:10.999, and
        // a time with milliseconds is exact. Index 1 never occurs, as a clock time has at least
        // two fields.
        static const long long kRest[] = {kDayMs - 1, 0, 60000 - 1, 999, 0};
        ms += kRest[t->given];
    }
    return ms;
}

std::string handleList(const std::vector<int>& handles) {
    std::string list;
    for (int h : handles) list += (list.empty() ? "" : ", ") + std::to_string(h);
    return list;
}

// One reading of a trace's events, in file order, for the script of one
// handle: each exchange in the selection's span goes to `keep` as soon as
// it is complete, so that only the exchange under way is held. finish()
// then gives the script without its steps, or says why there is none.
class ScriptScan {
public:
    using Keep = std::function<void(ReplayStep&&)>;

    ScriptScan(const std::string& source, const ReplaySelection& selection, Keep keep)
        : source_(source),
          selection_(selection),
          keep_(std::move(keep)),
          builder_(built_, source_, [this](ReplayStep&& s) { done(std::move(s)); }) {
        // Stays empty when no handle was chosen; event() then takes the first one it meets.
        handle_ = selection.handle;
    }

    void event(const TraceEvent& e) {
        // Days are noted before the handle is considered, because a time of day alone refers to
        // the first record of any handle. The step must also come before the builder, which may
        // close an exchange and ask for the bounds.
        days_.see(e);
        if (e.handle != 0) {
            if (std::find(handles_.begin(), handles_.end(), e.handle) == handles_.end()) {
                handles_.push_back(e.handle);
            }
            // By default the first handle of the trace.
            if (!handle_) handle_ = e.handle;
        }
        // Problems without a handle are passed on too, so that they end up in the script's notes.
        // While no handle is known, the empty handle_ equals no event's handle.
        if (e.handle == handle_ || (e.handle == 0 && e.kind == TraceEvent::Kind::Problem)) {
            builder_.event(e);
        }
    }

    // After the last event. Throws ReplayError as buildReplayScript() says.
    ReplayScript finish(const std::vector<std::string>& traceNotes) {
        // This must come first: it sends the last exchange through done(), and the counts tested
        // below would otherwise miss it.
        builder_.finish();
        if (handles_.empty()) {
            throw ReplayError(source_ +
                              " holds no call lines (\"Handle N : ...\"): not a trace of a "
                              "lane's calls");
        }
        ReplayScript script;
        script.source = source_;
        for (const std::string& n : traceNotes) script.notes.push_back(source_ + ": " + n);
        if (selection_.handle) {
            // A chosen handle that never appears gets its own message with the handles that do,
            // ahead of the more general "no request" errors.
            if (std::find(handles_.begin(), handles_.end(), *selection_.handle) == handles_.end()) {
                throw ReplayError(source_ + " holds no calls of handle " +
                                  std::to_string(*selection_.handle) + " (it holds " +
                                  handleList(handles_) + ")");
            }
        } else if (handles_.size() > 1) {
            script.notes.push_back(source_ + " holds the calls of handles " + handleList(handles_) +
                                   ": handle " + std::to_string(*handle_) +
                                   " is replayed (the handle option chooses another)");
        }
        // The handle is certain to be set here: either the selection gave it, or handles_ isn't
        // empty and event() took its first entry.
        script.handle = *handle_;
        script.readerStartsHandshake = built_.readerStartsHandshake;
        for (std::string& n : built_.notes) script.notes.push_back(std::move(n));
        built_.notes.clear();
        // This counts the exchanges before the time span is applied. A trace without requests is
        // thus told apart from a span that merely misses them, which kept_ shows below.
        if (exchanges_ == 0) {
            throw ReplayError(source_ + " holds no request of handle " +
                              std::to_string(script.handle) +
                              " (frame lines are written at LogLevel=2)");
        }
        if (selection_.from || selection_.to) {
            bounds(true);
            if (kept_ == 0) {
                throw ReplayError(source_ + " holds no request of handle " +
                                  std::to_string(script.handle) + " from " +
                                  selection_.from.value_or("the start") + " to " +
                                  selection_.to.value_or("the end"));
            }
        }
        return script;
    }

    size_t kept() const { return kept_; }
    const std::string& firstStamp() const { return firstStamp_; }
    const std::string& lastStamp() const { return lastStamp_; }

private:
    // The span's bounds. While reading, the first exchange decides them: a
    // time of day alone lies on the day of the trace's first record, read
    // by then. A time that cannot be read keeps no exchange; finish() says
    // why (`report`), after what buildReplayScript() says first.
    bool bounds(bool report) {
        // from_ doubles as the sign that both bounds are known, so the times are parsed once and
        // not for every exchange.
        if (!from_) {
            try {
                // An open end becomes the smallest or largest value, so done() can compare without
                // special cases.
                from_ = selection_.from ? replayTime(*selection_.from, days_, false) : LLONG_MIN;
                to_ = selection_.to ? replayTime(*selection_.to, days_, true) : LLONG_MAX;
            } catch (const ReplayError&) {
                // If `to` fails after `from` was set, from_ must be cleared again, or the next
                // call would take the half-finished bounds as settled.
                from_.reset();
                if (report) throw;
                return false;
            }
        }
        // The first exchange may have fixed the bounds before a second day turned up. Working them
        // out again throws if a time came without a date; the values themselves aren't needed.
        if (report && days_.several) {
            // A time of day alone needs a trace of one day: the same error.
            if (selection_.from) replayTime(*selection_.from, days_, false);
            if (selection_.to) replayTime(*selection_.to, days_, true);
        }
        return true;
    }

    void done(ReplayStep&& step) {
        ++exchanges_;
        if (selection_.from || selection_.to) {
            // Both bounds are inclusive. An exchange is judged by the time of its request alone,
            // so its answers may lie after the end of the span.
            if (!bounds(false) || step.timeMs < *from_ || step.timeMs > to_) return;
        }
        if (kept_++ == 0) firstStamp_ = step.stamp;
        lastStamp_ = step.stamp;
        keep_(std::move(step));
    }

    std::string source_;
    ReplaySelection selection_;
    Keep keep_;
    ReplayScript built_;  // the builder's notes and handshake
    // Declared after built_ and source_, which it refers to, so that both exist when it is
    // constructed. Its callback holds `this`, so a scan has to stay where it was created.
    ScriptBuilder builder_;
    std::optional<int> handle_;
    std::vector<int> handles_;
    TraceDays days_;
    std::optional<long long> from_;
    long long to_ = LLONG_MAX;
    size_t exchanges_ = 0;
    size_t kept_ = 0;
    std::string firstStamp_, lastStamp_;
};

// Reads a trace line by line into `scan` until `enough()` says so or the
// stream ends; `read` counts the bytes taken, which stop at `limit`.
// Returns true at the end (the last events given too).
bool scanLines(std::istream& in, TraceReader& reader, ScriptScan& scan, uint64_t& read,
               uint64_t limit, const std::function<bool()>& enough) {
    std::string line;
    // The question is asked between lines, so all events of a line already read are delivered even
    // when the first of them completes an exchange.
    while (!enough()) {
        // The limit is tested before reading, so a second reading ends where the first did, even
        // if the file has grown in the meantime.
        if (read >= limit || !std::getline(in, line)) {
            for (const TraceEvent& e : reader.take()) scan.event(e);
            return true;
        }
        // The extra 1 is the line break that getline removes. A last line without one is counted a
        // byte too long, which does no harm as the count only has to reach the limit.
        read += line.size() + 1;
        reader.line(line);
        for (const TraceEvent& e : reader.takeSettled()) scan.event(e);
    }
    return false;
}

std::ifstream openTrace(const std::string& path) {
    // Binary mode keeps the platform from translating line ends, so the byte count in scanLines()
    // agrees with the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ReplayError("cannot read the trace file " + path + ": " + std::strerror(errno));
    return in;
}

}  // namespace

long long parseReplayTime(const std::string& given, const std::vector<TraceEvent>& events,
                          bool endOfRange) {
    TraceDays days;
    // All events are seen before the time is worked out, so a second day anywhere in the trace is
    // noticed.
    for (const TraceEvent& e : events) days.see(e);
    return replayTime(given, days, endOfRange);
}

ReplayScript buildReplayScript(const std::vector<TraceEvent>& events,
                               const std::vector<std::string>& traceNotes,
                               const std::string& source, const ReplaySelection& selection) {
    std::vector<ReplayStep> steps;
    ScriptScan scan(source, selection, [&](ReplayStep&& s) { steps.push_back(std::move(s)); });
    for (const TraceEvent& e : events) scan.event(e);
    ReplayScript script = scan.finish(traceNotes);
    // The steps are moved in only after finish(), because the last exchange reaches the lambda
    // during that call.
    script.steps = std::move(steps);
    return script;
}

ReplayScript loadReplayScript(const std::string& path, const ReplaySelection& selection) {
    std::ifstream in = openTrace(path);
    std::vector<ReplayStep> steps;
    ScriptScan scan(path, selection, [&](ReplayStep&& s) { steps.push_back(std::move(s)); });
    TraceReader reader;
    uint64_t read = 0;
    // No limit and an `enough` that is never true: the file is read to its end in one go, and all
    // its exchanges are held in memory.
    scanLines(in, reader, scan, read, UINT64_MAX, [] { return false; });
    ReplayScript script = scan.finish(reader.notes());
    script.steps = std::move(steps);
    return script;
}

struct ReplayTraceFile::Reading {
    Reading(const std::string& path, const ReplaySelection& selection)
        : in(openTrace(path)),
          scan(path, selection, [this](ReplayStep&& s) { ready.push_back(std::move(s)); }) {}

    std::ifstream in;
    TraceReader reader;
    // Exchanges that are complete but not yet fetched by next(). It is declared before `scan`,
    // whose callback fills it.
    std::deque<ReplayStep> ready;
    ScriptScan scan;
    uint64_t read = 0;
    bool ended = false;
};

ReplayTraceFile::ReplayTraceFile(const std::string& path, const ReplaySelection& selection)
    : path_(path), selection_(selection) {
    // The first reading keeps no exchange, only what comes before them.
    ScriptScan scan(path, selection, [](ReplayStep&&) {});
    std::ifstream in = openTrace(path);
    TraceReader reader;
    // The bytes counted here in length_ become the limit of the second reading in next(), so the
    // exchange count found now holds for the playback as well.
    scanLines(in, reader, scan, length_, UINT64_MAX, [] { return false; });
    // A read error also ends the loop in scanLines(), just like the end of the file. Without this
    // test a trace read in part would pass for a complete one.
    if (in.bad()) {
        throw ReplayError("cannot read the trace file " + path + ": " + std::strerror(errno));
    }
    script_ = scan.finish(reader.notes());
    exchanges_ = scan.kept();
    firstStamp_ = scan.firstStamp();
    lastStamp_ = scan.lastStamp();
}

ReplayTraceFile::~ReplayTraceFile() = default;

std::optional<ReplayStep> ReplayTraceFile::next() {
    if (!reading_) {
        ReplaySelection same = selection_;
        // The handle found by the first reading is fixed for the second, so both select the same
        // exchanges even when the caller named none.
        same.handle = script_.handle;
        reading_ = std::make_unique<Reading>(path_, same);
    }
    Reading& r = *reading_;
    // Reads on until an exchange is ready or the trace ends, so the whole file is never held.
    // After the end this is skipped and only what is left in `ready` is handed out.
    if (!r.ended) {
        r.ended =
            scanLines(r.in, r.reader, r.scan, r.read, length_, [&r] { return !r.ready.empty(); });
        if (r.ended) {
            // The file was read once already; what it says about itself
            // was said then.
            try {
                // Called for its effect and not its result: it makes the builder release the last
                // exchange, which then lands in `ready`.
                r.scan.finish({});
            } catch (const ReplayError&) {
            }
        }
    }
    if (r.ready.empty()) return std::nullopt;
    ReplayStep step = std::move(r.ready.front());
    r.ready.pop_front();
    return step;
}

namespace {

void writeExchange(std::ostream& out, const ReplayStep& s) {
    out << "\n# " << (s.stamp.empty() ? "" : s.stamp + "  ") << oneLine(s.where);
    if (!s.call.empty()) out << "  " << oneLine(s.call);
    out << "\n[exchange]\n";
    // Hidden bytes are written as **, which hexBytes() reads back into the same mask, so the
    // exchange matches as before after a round trip.
    out << "request = " << hexOf(s.request, s.hidden) << "\n";
    // A count or silence of 0 is left out; the reader of the section keeps the step's default
    // then.
    if (s.lost > 0) out << "lost = " << s.lost << "\n";
    if (s.silentMs > 0) out << "silent-ms = " << s.silentMs << "\n";
    if (!s.answered()) out << "# no response: the lane's call timed out\n";
    for (const ReplayAction& a : s.actions) {
        if (a.kind == ReplayAction::Kind::Reset) {
            out << "reset-ms = " << a.afterMs << "\n";
            continue;
        }
        // The response line must come before its delay and parts, since ReplaySectionReader
        // applies those two to the last action read and refuses them without a response above.
        out << "response = " << hexOf(a.record, {}) << "\n";
        out << "delay-ms = " << a.afterMs << "\n";
        if (!a.parts.empty()) {
            out << "parts =";
            for (size_t p : a.parts) out << " " << p;
            out << "\n";
        }
    }
}

}  // namespace

// The count and stamps are passed in and not taken from script.steps, because a script that comes
// from a ReplayTraceFile holds no steps.
std::string replayScenarioHead(const ReplayScript& script, size_t exchanges,
                               const std::string& firstStamp, const std::string& lastStamp) {
    std::ostringstream out;
    out << "# The reader's side of handle " << script.handle << " in " << oneLine(script.source)
        << ": " << exchanges << " exchanges";
    if (exchanges > 0 && !firstStamp.empty()) out << ", " << firstStamp << " to " << lastStamp;
    out << ".\n# tollrdr-sim --scenario FILE plays it back.\n";
    // Notes are written as comment lines, so they inform a person reading the scenario but aren't
    // read back as settings.
    for (const std::string& n : script.notes) out << "# note: " << oneLine(n) << "\n";
    out << "\n[replay]\n";
    out << "source = " << oneLine(script.source) << "\n";
    out << "handle = " << script.handle << "\n";
    out << "timing = " << (script.timing ? "yes" : "no")
        << "                 # yes: the answers come as late as in the trace\n";
    out << "strict = " << (script.strict ? "yes" : "no")
        << "                 # yes: a request not held here gets no answer\n";
    out << "handshake = " << (script.readerStartsHandshake ? "reader" : "lane") << "\n";
    return out.str();
}

std::string replayExchangeText(const ReplayStep& step) {
    std::ostringstream out;
    writeExchange(out, step);
    return out.str();
}

std::string replayScenarioText(const ReplayScript& script) {
    std::ostringstream out;
    // The stamps are those of the first and last step; without steps they are empty and the head
    // leaves the span out.
    out << replayScenarioHead(script, script.steps.size(),
                              script.steps.empty() ? "" : script.steps.front().stamp,
                              script.steps.empty() ? "" : script.steps.back().stamp);
    for (const ReplayStep& s : script.steps) writeExchange(out, s);
    return out.str();
}

void ReplaySectionReader::startReplay() {
    // A new section is what ends the exchange before it, so that exchange is checked and sorted
    // first. startExchange() and take() do the same.
    endExchange();
    if (replaySection_) bad("a second [replay] section");
    replaySection_ = true;
}

void ReplaySectionReader::startExchange(const std::string& where) {
    endExchange();
    ReplayStep s;
    s.where = where;
    script_.steps.push_back(std::move(s));
    // Marks the step just added as unfinished, so that endExchange() knows there is one to check.
    open_ = true;
}

void ReplaySectionReader::replaySetting(const std::string& key, const std::string& value) {
    if (key == "source") {
        script_.source = value;
    } else if (key == "handle") {
        // The limit of nine digits lets std::stoi convert without overflow. 0 is refused because
        // it stands for no handle in the trace events.
        if (value.empty() || value.size() > 9 ||
            !std::all_of(value.begin(), value.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
            std::stoi(value) < 1) {
            bad("handle: a number from 1");
        }
        script_.handle = std::stoi(value);
    } else if (key == "timing") {
        script_.timing = yesNo(key, value);
    } else if (key == "strict") {
        script_.strict = yesNo(key, value);
    } else if (key == "handshake") {
        if (value != "lane" && value != "reader") bad("handshake: lane or reader");
        script_.readerStartsHandshake = value == "reader";
    } else {
        bad("unknown replay setting " + key + " (source, handle, timing, strict, handshake)");
    }
}

void ReplaySectionReader::exchangeSetting(const std::string& key, const std::string& value) {
    // Settings go to the step added last, so startExchange() must have been called before.
    ReplayStep& s = script_.steps.back();
    auto lastResponse = [&]() -> ReplayAction& {
        if (s.actions.empty() || s.actions.back().kind != ReplayAction::Kind::Respond) {
            bad(key + ": belongs to a response line above it");
        }
        return s.actions.back();
    };
    if (key == "request") {
        // A request that isn't empty has been set already, since hexBytes() never returns an empty
        // record.
        if (!s.request.empty()) bad("a second request in one exchange (one [exchange] each)");
        s.request = hexBytes(key, value, true, &s.hidden);
    } else if (key == "response") {
        ReplayAction a;
        // No ** is accepted in a response: its bytes are sent to the lane, so each one must be
        // known.
        a.record = hexBytes(key, value, false, nullptr);
        a.where = s.where;
        s.actions.push_back(std::move(a));
    } else if (key == "delay-ms") {
        lastResponse().afterMs = milliseconds(key, value);
    } else if (key == "parts") {
        ReplayAction& a = lastResponse();
        std::vector<size_t> parts;
        std::istringstream in(value);
        std::string n;
        while (in >> n) {
            if (n.size() > 3 || !std::all_of(n.begin(), n.end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c));
                })) {
                bad("parts: packet lengths from 1 to " + std::to_string(kMaxFramePayload));
            }
            parts.push_back(std::stoul(n));
            // Each packet carries at least its marker byte, and a list this long is cut off early
            // instead of growing with the input.
            if (parts.size() > kMaxChainedRecord) bad("parts: too many");
        }
        // The lengths are checked against the record of the response above, which is why that line
        // has to come first.
        if (!partsFit(parts, a.record.size())) {
            bad("parts: packets of 1 to " + std::to_string(kMaxFramePayload) +
                " bytes that carry the response (each adds its marker byte)");
        }
        // A list that merely spells out the usual split is stored as empty, as the script builder
        // does, so both sources give the same script.
        a.parts = parts == usualParts(a.record) ? std::vector<size_t>{} : parts;
    } else if (key == "reset-ms") {
        ReplayAction a;
        a.kind = ReplayAction::Kind::Reset;
        a.afterMs = milliseconds(key, value);
        a.where = s.where;
        s.actions.push_back(std::move(a));
    } else if (key == "lost") {
        if (value.empty() || value.size() > 3 ||
            !std::all_of(value.begin(), value.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
            std::stoi(value) > kMaxLostFrames) {
            bad("lost: a number from 0 to " + std::to_string(kMaxLostFrames));
        }
        s.lost = std::stoi(value);
    } else if (key == "silent-ms") {
        s.silentMs = milliseconds(key, value);
    } else {
        bad("unknown exchange setting " + key +
            " (request, response, delay-ms, parts, reset-ms, lost, silent-ms)");
    }
}

void ReplaySectionReader::endExchange() {
    // Without an open exchange there is nothing to do, so the call can be repeated, as when a
    // [replay] section follows an exchange and take() comes later.
    if (!open_) return;
    open_ = false;
    ReplayStep& s = script_.steps.back();
    if (s.request.empty()) bad("an exchange needs its request");
    // Sorting waits until the section ends, because a delay is read after its response. A response
    // at 300 ms followed by a reset at 200 ms is played reset first; actions with equal times keep
    // the order of the file.
    std::stable_sort(
        s.actions.begin(), s.actions.end(),
        [](const ReplayAction& a, const ReplayAction& b) { return a.afterMs < b.afterMs; });
}

ReplayScript ReplaySectionReader::take() {
    endExchange();
    ReplayScript out = std::move(script_);
    // The members are set back to their starting state, so the same reader can take another
    // scenario without a false "second [replay] section" error.
    script_ = ReplayScript{};
    replaySection_ = false;
    return out;
}

}  // namespace tollrdr::sim

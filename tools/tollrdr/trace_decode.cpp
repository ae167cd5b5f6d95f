// Decoding a communication trace file (see trace_decode.h).
#include "trace_decode.h"

#include <cstdio>
#include <sstream>

#include "tollrdr_sim/record_text.h"

namespace tollrdr::tool {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kDle = 0x10;
constexpr uint8_t kChainMarker = 0xBC;
constexpr size_t kKeyBytes = 6;  // a hidden sector key is six value bytes

struct WireByte {
    uint8_t value = 0;
    bool masked = false;
};

struct Frame {
    uint8_t ctrl = 0;
    std::vector<uint8_t> payload;
    bool masked = false;
};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<long long>(era) * 146097 + doe - 719468;
}

// "dd/mm/yy hh:mm:ss.mmm message": the stamp, its milliseconds and the
// message; false for a line without a time stamp.
bool splitLine(const std::string& line, std::string& stamp, long long& ms, std::string& message) {
    int d, mo, y, h, mi, s, milli;
    char tail = 0;
    if (line.size() < 21 || std::sscanf(line.c_str(), "%2d/%2d/%2d %2d:%2d:%2d.%3d%c", &d, &mo, &y,
                                        &h, &mi, &s, &milli, &tail) < 7) {
        return false;
    }
    stamp = line.substr(0, 21);
    ms = ((daysFromCivil(2000 + y, mo, d) * 24 + h) * 60 + mi) * 60000LL + s * 1000LL + milli;
    message = line.size() > 22 ? line.substr(22) : "";
    return true;
}

// The tokens of a frame line back into wire bytes; false when a token is
// not one the trace writes.
bool wireBytes(const std::string& tokens, std::vector<WireByte>& out) {
    std::istringstream in(tokens);
    std::string t;
    while (in >> t) {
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

// The receiver of the line protocol over a line's bytes: every frame whose
// checksum matches (or could not be checked because key bytes are hidden).
// A run of hidden bytes stands for the six key bytes, stuffing included.
std::vector<Frame> frames(const std::vector<WireByte>& wire, bool& cut) {
    enum class State { Hunt, Len, Data, Check, End };
    std::vector<Frame> out;
    State state = State::Hunt;
    bool dle = false;
    size_t count = 0;
    uint8_t sum = 0;
    Frame frame;
    auto reset = [&] {
        state = State::Hunt;
        dle = false;
    };
    for (size_t i = 0; i < wire.size(); ++i) {
        const WireByte w = wire[i];
        if (w.masked) {
            size_t run = 0;
            while (i + run < wire.size() && wire[i + run].masked) ++run;
            i += run - 1;
            if (state != State::Data) {
                reset();
                continue;
            }
            size_t values = run >= kKeyBytes ? kKeyBytes : run;
            for (; values > 0 && count > 0; --values, --count) {
                frame.payload.push_back(0);
            }
            frame.masked = true;
            dle = false;
            if (count == 0) state = State::Check;
            continue;
        }
        uint8_t b = w.value;
        if (state == State::Hunt) {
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
            if (b == kEtx) {
                // The control byte went first into the payload; split it off.
                Frame done = frame;
                done.ctrl = done.payload.empty() ? 0 : done.payload.front();
                if (!done.payload.empty()) done.payload.erase(done.payload.begin());
                out.push_back(done);
            }
            const bool skipNext = b == kDle;
            reset();
            dle = skipNext;
            continue;
        }
        // The stuffing check of LEN, DATA and CHS.
        if (dle) {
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
                frame = Frame{};
                state = State::Data;
                break;
            case State::Data:
                sum = static_cast<uint8_t>(sum + b);
                frame.payload.push_back(b);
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
    cut = state != State::Hunt;
    return out;
}

// An item of a line stamped `stamp` (`ms` in milliseconds); `sent` is the
// direction of a frame line's items.
TraceItem stampedItem(TraceItem::Kind kind, const std::string& stamp, long long ms,
                      bool sent = true) {
    TraceItem item;
    item.kind = kind;
    item.stamp = stamp;
    item.timeMs = ms;
    item.sent = sent;
    return item;
}

const char* linkName(uint8_t ctrl) {
    switch (ctrl & 0xC0) {
        case 0x40:
            return "acknowledge";
        case 0x80:
            return "enquiry";
        default:
            return (ctrl & 1) ? "reset answer" : "reset request";
    }
}

}  // namespace

void TraceDecoder::line(const std::string& raw) {
    std::string text = raw;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    std::string stamp, message;
    long long ms = 0;
    if (!splitLine(text, stamp, ms, message)) {
        if (text.empty()) return;
        TraceItem problem;
        problem.kind = TraceItem::Kind::Problem;
        problem.text = "not a trace line: " + text;
        return add(problem);
    }
    const bool send = message.rfind("Send(", 0) == 0;
    const bool recv = message.rfind("Recv(", 0) == 0;
    const size_t colon = message.find("):");
    if ((send || recv) && colon != std::string::npos) {
        frameLine(send, stamp, ms, message.substr(colon + 2));
        return;
    }
    TraceItem item = stampedItem(TraceItem::Kind::Message, stamp, ms);
    item.text = message;
    add(item);
}

void TraceDecoder::frameLine(bool sent, const std::string& stamp, long long ms,
                             const std::string& tokens) {
    std::vector<WireByte> wire;
    TraceItem problem = stampedItem(TraceItem::Kind::Problem, stamp, ms, sent);
    const std::string lineName = sent ? "Send" : "Recv";
    if (!wireBytes(tokens, wire)) {
        problem.text = lineName + " line with unknown tokens";
        return add(problem);
    }
    bool cut = false;
    const std::vector<Frame> found = frames(wire, cut);
    if (found.empty()) {
        problem.text = lineName + (cut ? " line cut before the end of its frame"
                                       : " line without a good frame");
        return add(problem);
    }
    for (const Frame& f : found) {
        if ((f.ctrl & 0xC0) == 0x00) {
            dataFrame(sent, stamp, ms, f.ctrl, f.payload, f.masked);
        } else {
            linkFrame(sent, stamp, ms, f.ctrl);
        }
    }
}

void TraceDecoder::linkFrame(bool sent, const std::string& stamp, long long ms, uint8_t ctrl) {
    const bool control = (ctrl & 0xC0) == 0xC0;
    if (!control && !options_.link) return;
    TraceItem item = stampedItem(TraceItem::Kind::Link, stamp, ms, sent);
    item.text = linkName(ctrl);
    if (!control) item.text += " " + std::to_string(ctrl & 1);
    add(item);
}

void TraceDecoder::dataFrame(bool sent, const std::string& stamp, long long ms, uint8_t ctrl,
                             const std::vector<uint8_t>& payload, bool masked) {
    Direction& d = sent ? host_ : reader_;
    const int seq = ctrl & 1;
    // The same frame again (resent after an enquiry): already counted.
    if (d.lastData && d.lastSeq == seq && *d.lastData == payload) return;
    d.lastData = payload;
    d.lastSeq = seq;
    if (payload.empty()) return;

    if (payload[0] == kChainMarker) {
        if (d.parts == 0) {
            d.pending = payload;
        } else {
            d.pending.insert(d.pending.end(), payload.begin() + 1, payload.end());
        }
        d.pendingMasked = d.pendingMasked || masked;
        ++d.parts;
        return;
    }
    TraceItem item =
        stampedItem(sent ? TraceItem::Kind::Request : TraceItem::Kind::Response, stamp, ms, sent);
    if (d.parts > 0) {
        item.record = d.pending;
        item.record[0] = payload[0];
        item.record.insert(item.record.end(), payload.begin() + 1, payload.end());
        item.parts = d.parts + 1;
        item.masked = d.pendingMasked || masked;
    } else {
        item.record = payload;
        item.masked = masked;
    }
    d.pending.clear();
    d.parts = 0;
    d.pendingMasked = false;

    if (sent) {
        item.text = sim::describeRequest(item.record);
        requestCode_ = item.record[0];
        requestMs_ = ms;
    } else {
        item.text = sim::describeResponse(item.record);
        if (requestCode_ && *requestCode_ == item.record[0]) item.elapsedMs = ms - requestMs_;
        requestCode_.reset();
    }
    add(item);
}

std::vector<TraceItem> TraceDecoder::take() {
    std::vector<TraceItem> out;
    out.swap(items_);
    return out;
}

std::vector<TraceItem> decodeTrace(std::istream& in, DecodeOptions options) {
    TraceDecoder decoder(options);
    std::string line;
    while (std::getline(in, line)) decoder.line(line);
    return decoder.take();
}

std::string formatItem(const TraceItem& item) {
    std::string out = item.stamp.empty() ? std::string(21, ' ') : item.stamp;
    switch (item.kind) {
        case TraceItem::Kind::Message:
            out += "  ..  ";
            break;
        case TraceItem::Kind::Link:
            out += item.sent ? "  ~>  " : "  <~  ";
            break;
        case TraceItem::Kind::Request:
            out += "  ->  ";
            break;
        case TraceItem::Kind::Response:
            out += "  <-  ";
            break;
        case TraceItem::Kind::Problem:
            out += "  !!  ";
            break;
    }
    out += item.text;
    if (item.parts > 1) out += " [" + std::to_string(item.parts) + " parts]";
    if (item.elapsedMs) out += " (" + std::to_string(*item.elapsedMs) + " ms)";
    return out;
}

}  // namespace tollrdr::tool

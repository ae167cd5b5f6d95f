// Decoding a communication trace file (see trace_decode.h).
#include "trace_decode.h"

#include "text.h"
#include "tollrdr_sim/reader_link.h"
#include "tollrdr_sim/record_text.h"

namespace tollrdr::tool {
namespace {

// Turns the lines of a trace into display items and renders them as text. Each fed line goes to
// the reader, whose events add() filters or converts, and the items pile up until take() hands
// them over. A sent record leaves its first byte and time behind for the next received one, so
// lines must be fed in file order. formatItem works on a single item and needs none of that state.
const char* linkName(uint8_t ctrl) {
    switch (ctrl & sim::kCtrlClassMask) {
        case sim::kCtrlAck:
            return "acknowledge";
        case sim::kCtrlEnquiry:
            return "enquiry";
        default:
            return (ctrl & 1) ? "reset answer" : "reset request";
    }
}

}  // namespace

void TraceDecoder::line(const std::string& text) {
    reader_.line(text);
    for (const sim::TraceEvent& e : reader_.take()) add(e);
}

void TraceDecoder::add(const sim::TraceEvent& e) {
    using Kind = sim::TraceEvent::Kind;
    TraceItem item;
    item.stamp = e.stamp;
    item.timeMs = e.timeMs;
    item.sent = e.sent;
    item.line = e.line;
    switch (e.kind) {
        case Kind::Message:
            item.kind = TraceItem::Kind::Message;
            item.text = e.text;
            break;
        case Kind::Problem:
            item.kind = TraceItem::Kind::Problem;
            item.text = e.text;
            break;
        case Kind::Resent:
            return;  // the same frame again: counted once
        case Kind::Link: {
            // Reset frames pass even with the link option off; acknowledgements and enquiries need
            // it.
            const bool control = (e.control & sim::kCtrlClassMask) == sim::kCtrlReset;
            if (!control && !options_.link) return;
            item.kind = TraceItem::Kind::Link;
            item.text = linkName(e.control);
            // The low bit becomes a number, as in "enquiry 1"; for resets linkName has already put
            // it into words.
            if (!control) item.text += " " + std::to_string(e.control & 1);
            break;
        }
        case Kind::Record:
            item.kind = e.sent ? TraceItem::Kind::Request : TraceItem::Kind::Response;
            item.record = e.record;
            item.masked = e.masked();
            item.parts = static_cast<int>(e.parts.size());
            if (e.sent) {
                item.text = sim::describeRequest(item.record);
                // Indexing relies on a record of at least one byte. A second request before a
                // response replaces the first, so time counts from the latest.
                requestCode_ = item.record[0];
                requestMs_ = e.timeMs;
            } else {
                item.text = sim::describeResponse(item.record);
                // Only a response with the same first byte as the pending request is timed:
                // request at 1000 ms, response at 1045 ms, elapsed 45.
                if (requestCode_ && *requestCode_ == item.record[0]) {
                    item.elapsedMs = e.timeMs - requestMs_;
                }
                // Cleared even on a mismatch, so one request times at most one response.
                requestCode_.reset();
            }
            break;
    }
    items_.push_back(std::move(item));
}

std::vector<TraceItem> TraceDecoder::take() {
    // Swapping empties items_ but keeps the pending request, so a response arriving in a later
    // batch is still timed.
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
    // The tool's own time format (the trace file keeps its own).
    std::string out = item.stamp.empty() ? std::string(23, ' ') : isoStamp(item.stamp);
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

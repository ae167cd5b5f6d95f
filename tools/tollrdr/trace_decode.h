// Decoding a communication trace file back into what crossed the line.
//
// The trace format is read by the simulator's TraceReader (trace_reader.h),
// the one reading shared with the replay: frame lines back into frames,
// stuffing removed, checksums checked, resent data frames recognised,
// chained packets joined, hidden key bytes kept hidden. The decoder turns
// its events into readable items: link control frames apart from records,
// each request and response with its name and fields (record_text.h), and
// the time from a request to its response.
//
// Threads: a Decoder is used by one thread.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "tollrdr_sim/trace_reader.h"

namespace tollrdr::tool {

// One decoded item, in file order.
struct TraceItem {
    enum class Kind {
        Message,   // an event line of the library ("Handle 1 : JT_OpenReader ...")
        Link,      // a link control frame (reset request/answer, enquiry, ack)
        Request,   // a whole request record sent to the reader
        Response,  // a whole response record from the reader
        Problem,   // a line that could not be decoded (cut, bad checksum, ...)
    };
    Kind kind = Kind::Message;
    std::string stamp;     // the line's time stamp as written
    long long timeMs = 0;  // the time stamp in milliseconds (for differences)
    std::string text;      // the description (record_text.h) or message
    std::vector<uint8_t> record;
    bool masked = false;                 // key bytes were hidden in the trace
    int parts = 1;                       // packets the record came in
    std::optional<long long> elapsedMs;  // response: time since its request
    bool sent = true;                    // Link: direction
    size_t line = 0;                     // the line of the file (1 = first)

    bool isRecord() const { return kind == Kind::Request || kind == Kind::Response; }
};

struct DecodeOptions {
    bool link = false;  // also every acknowledgement and enquiry
};

class TraceDecoder {
public:
    explicit TraceDecoder(DecodeOptions options = {}) : options_(options) {}

    // Feeds one line of the file (CR LF or LF already removed or not).
    void line(const std::string& text);
    std::vector<TraceItem> take();

private:
    void add(const sim::TraceEvent& event);

    DecodeOptions options_;
    sim::TraceReader reader_;
    std::optional<uint8_t> requestCode_;
    long long requestMs_ = 0;
    std::vector<TraceItem> items_;
};

// Decodes a whole stream.
std::vector<TraceItem> decodeTrace(std::istream& in, DecodeOptions options = {});

// One readable line per item ("10:11:12.345  ->  ReadBlock block=4 ...").
std::string formatItem(const TraceItem& item);

}  // namespace tollrdr::tool

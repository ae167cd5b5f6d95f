// Decoding a communication trace file back into what crossed the line.
//
// A trace written at level 2 holds one "Send(NN):" line per frame written
// to the reader and one "Recv(NN):" line per good frame received, as byte
// tokens (<STX>, <DLE>, <ETX>, two hex digits, and "**" for the hidden key
// bytes of block requests), between the library's own event lines. The
// decoder turns each line's tokens back into wire bytes, removes the
// stuffing, checks the checksum, splits link control frames from data
// frames, drops repeated data frames, joins chained packets (0xBC parts)
// into whole records, pairs each response with its request and measures
// the time between them.
//
// Threads: a Decoder is used by one thread.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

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
    struct Direction {
        std::vector<uint8_t> pending;  // chained parts so far (first part whole)
        int parts = 0;
        bool pendingMasked = false;
        std::optional<std::vector<uint8_t>> lastData;  // last data frame payload
        int lastSeq = -1;
    };

    void frameLine(bool sent, const std::string& stamp, long long ms, const std::string& tokens);
    void dataFrame(bool sent, const std::string& stamp, long long ms, uint8_t ctrl,
                   const std::vector<uint8_t>& payload, bool masked);
    void linkFrame(bool sent, const std::string& stamp, long long ms, uint8_t ctrl);
    void add(TraceItem item) { items_.push_back(std::move(item)); }

    DecodeOptions options_;
    Direction host_, reader_;
    std::optional<uint8_t> requestCode_;
    long long requestMs_ = 0;
    std::vector<TraceItem> items_;
};

// Decodes a whole stream.
std::vector<TraceItem> decodeTrace(std::istream& in, DecodeOptions options = {});

// One readable line per item ("10:11:12.345  ->  ReadBlock block=4 ...").
std::string formatItem(const TraceItem& item);

}  // namespace tollrdr::tool

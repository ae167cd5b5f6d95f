// Readable and JSON output of the tollrdr tool (see report.h).
#include "report.h"

#include <cerrno>

#include "session.h"

namespace tollrdr::tool {
namespace {

// The length of the well-formed UTF-8 sequence at s[at] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8Length(const std::string& s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(at);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (at + n > s.size()) return 0;
    if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
    for (size_t i = 2; i < n; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return n;
}

// A JSON string, always valid UTF-8: a byte that is not part of a
// well-formed sequence is written as the escape of the character of the
// same number (\u00XX), so no parser refuses the output and the byte stays
// visible.
void appendQuoted(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (const size_t n = utf8Length(s, i); n > 0) {
                    out.append(s, i, n);
                    i += n - 1;
                } else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                }
        }
    }
    out += '"';
}

}  // namespace

Json Json::boolean(bool v) {
    Json j;
    j.kind_ = Kind::Bool;
    j.bool_ = v;
    return j;
}

Json Json::number(long long v) {
    Json j;
    j.kind_ = Kind::Number;
    j.number_ = v;
    return j;
}

Json Json::string(std::string v) {
    Json j;
    j.kind_ = Kind::String;
    j.string_ = std::move(v);
    return j;
}

Json Json::array() {
    Json j;
    j.kind_ = Kind::Array;
    return j;
}

Json Json::object() {
    Json j;
    j.kind_ = Kind::Object;
    return j;
}

// Searches linearly and replaces in place, so a field set twice keeps its first position. The kind
// is left as it is: fields show in dump() only on a value made by object().
Json& Json::set(const std::string& name, Json value) {
    for (auto& f : fields_) {
        if (f.first == name) {
            f.second = std::move(value);
            return *this;
        }
    }
    fields_.emplace_back(name, std::move(value));
    return *this;
}

Json& Json::push(Json value) {
    items_.push_back(std::move(value));
    return *this;
}

std::string Json::dump() const {
    std::string out;
    switch (kind_) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return bool_ ? "true" : "false";
        case Kind::Number:
            return std::to_string(number_);
        case Kind::String:
            appendQuoted(out, string_);
            return out;
        case Kind::Array:
            out += '[';
            for (size_t i = 0; i < items_.size(); ++i) {
                if (i) out += ',';
                out += items_[i].dump();
            }
            out += ']';
            return out;
        case Kind::Object:
            out += '{';
            for (size_t i = 0; i < fields_.size(); ++i) {
                if (i) out += ',';
                appendQuoted(out, fields_[i].first);
                out += ':';
                out += fields_[i].second.dump();
            }
            out += '}';
            return out;
    }
    return out;
}

std::string Json::dumpFieldsFrom(size_t first, bool leadingComma) const {
    std::string out;
    for (size_t i = first; i < fields_.size(); ++i) {
        if (leadingComma || i > first) out += ',';
        appendQuoted(out, fields_[i].first);
        out += ':';
        out += fields_[i].second.dump();
    }
    return out;
}

// Names that differ only in '-', ' ' and '_' get the same key, so in field() the later value
// replaces the earlier one.
std::string jsonKey(const std::string& name) {
    std::string key = name;
    for (char& c : key) {
        if (c == '-' || c == ' ') c = '_';
    }
    return key;
}

void Report::write(const std::string& text) {
    beforeOutput();
    const bool ok = std::fputs(text.c_str(), out_) >= 0 && std::fflush(out_) == 0;
    // Only a closed pipe ends the command; other write errors are passed over. EPIPE is seen here
    // only if SIGPIPE does not end the process first.
    if (!ok && errno == EPIPE) {
        std::clearerr(out_);
        throw ToolError("standard output was closed");
    }
}

void Report::writeField(const std::string& name, const std::string& value) {
    if (json_) return;
    char label[64];
    // Pads the name to 12 characters plus a space, so the value after "handle" starts in column
    // 14. A longer name pushes its value to the right.
    std::snprintf(label, sizeof label, "%-12s ", name.c_str());
    write(label + value + "\n");
}

void Report::field(const std::string& name, const std::string& value) {
    root_.set(jsonKey(name), Json::string(value));
    writeField(name, value);
}

void Report::field(const std::string& name, long long value) {
    root_.set(jsonKey(name), Json::number(value));
    writeField(name, std::to_string(value));
}

void Report::line(const std::string& text) {
    if (!json_) write(text + "\n");
}

void Report::event(const Json& object) {
    if (json_) write(object.dump() + "\n");
}

void Report::writeUnflushed(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() && errno == EPIPE) {
        std::clearerr(out_);
        throw ToolError("standard output was closed");
    }
}

void Report::streamArray(const std::string& key) { streamOpen(key, "[", ']'); }

void Report::streamText(const std::string& key) { streamOpen(key, "\"", '"'); }

void Report::streamOpen(const std::string& key, const char* open, char close) {
    if (!json_ || streaming_) return;
    beforeOutput();
    std::string head = "{" + root_.dumpFieldsFrom(0, false);
    head += root_.fieldCount() > 0 ? "," : "";
    appendQuoted(head, key);
    head += ':';
    head += open;
    writeUnflushed(head);
    streamHead_ = root_.fieldCount();
    streamClose_ = close;
    streaming_ = true;
}

void Report::streamTextPart(const std::string& text) {
    if (!streaming_) return;
    std::string quoted;
    appendQuoted(quoted, text);
    writeUnflushed(quoted.substr(1, quoted.size() - 2));
}

void Report::streamItem(const Json& item) {
    if (!streaming_) return;
    // Written without a flush per item: standard output's buffer keeps
    // the writes large.
    writeUnflushed((streamedAny_ ? "," : "") + item.dump());
    streamedAny_ = true;
}

void Report::flush() {
    if (std::fflush(out_) != 0 && errno == EPIPE) {
        std::clearerr(out_);
        throw ToolError("standard output was closed");
    }
}

void Report::finish(bool ok) {
    if (!json_) return;
    root_.set("ok", Json::boolean(ok));
    beforeOutput();
    if (streaming_) {
        streaming_ = false;
        writeUnflushed(streamClose_ + root_.dumpFieldsFrom(streamHead_, true) + "}\n");
        std::fflush(out_);
        return;
    }
    std::fprintf(out_, "%s\n", root_.dump().c_str());
    std::fflush(out_);
}

}  // namespace tollrdr::tool

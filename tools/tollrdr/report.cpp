// Readable and JSON output of the tollrdr tool (see report.h).
#include "report.h"

namespace tollrdr::tool {
namespace {

void appendQuoted(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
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
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);  // UTF-8 passes through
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

void Report::field(const std::string& name, const std::string& value) {
    root_.set(name, Json::string(value));
    if (!json_) std::fprintf(out_, "%-12s %s\n", name.c_str(), value.c_str());
}

void Report::field(const std::string& name, long long value) {
    root_.set(name, Json::number(value));
    if (!json_) std::fprintf(out_, "%-12s %lld\n", name.c_str(), value);
}

void Report::line(const std::string& text) {
    if (!json_) std::fprintf(out_, "%s\n", text.c_str());
}

void Report::finish(bool ok) {
    if (!json_) return;
    root_.set("ok", Json::boolean(ok));
    std::fprintf(out_, "%s\n", root_.dump().c_str());
}

}  // namespace tollrdr::tool

// The "trace decode FILE" command (decoding in trace_decode.cpp).
#include <fstream>

#include "commands.h"
#include "session.h"
#include "trace_decode.h"

namespace tollrdr::tool {
namespace {

const char* kindName(TraceItem::Kind kind) {
    switch (kind) {
        case TraceItem::Kind::Message:
            return "message";
        case TraceItem::Kind::Link:
            return "link";
        case TraceItem::Kind::Request:
            return "request";
        case TraceItem::Kind::Response:
            return "response";
        case TraceItem::Kind::Problem:
            return "problem";
    }
    return "message";
}

Json itemJson(const TraceItem& item) {
    Json j = Json::object();
    j.set("kind", Json::string(kindName(item.kind)));
    j.set("time", Json::string(item.stamp));
    j.set("text", Json::string(item.text));
    if (item.isRecord()) {
        j.set("code", Json::number(item.record.empty() ? 0 : item.record[0]));
        if (item.kind == TraceItem::Kind::Response && item.record.size() > 1) {
            j.set("rc", Json::number(item.record[1]));
        }
        j.set("bytes", Json::number(static_cast<long long>(item.record.size())));
        j.set("parts", Json::number(item.parts));
        j.set("masked", Json::boolean(item.masked));
        if (item.elapsedMs) j.set("elapsed_ms", Json::number(*item.elapsedMs));
    }
    if (item.kind == TraceItem::Kind::Link) {
        j.set("direction", Json::string(item.sent ? "sent" : "received"));
    }
    return j;
}

int runTrace(Context& ctx) {
    const auto& p = ctx.args.positional;
    if (p.size() != 2 || p[0] != "decode") throw UsageError("usage: tollrdr trace decode FILE");
    std::ifstream in(p[1], std::ios::binary);
    if (!in) throw ToolError("cannot read the trace file " + p[1]);
    DecodeOptions options;
    options.link = ctx.args.flag("--link");
    const std::vector<TraceItem> items = decodeTrace(in, options);
    Json list = Json::array();
    int records = 0;
    for (const TraceItem& item : items) {
        ctx.report.line(formatItem(item));
        list.push(itemJson(item));
        if (item.isRecord()) ++records;
    }
    ctx.report.root().set("items", list);
    ctx.report.root().set("records", Json::number(records));
    return 0;
}

}  // namespace

Command traceCommand() {
    return {"trace",
            "trace decode FILE [--link]",
            "Decodes a communication trace file (written with LogLevel=2): each Send/Recv line\n"
            "becomes the frame it shows, unstuffed and checked; data frames become request\n"
            "and response records (chained parts joined) with their names, fields, return\n"
            "codes and the time from request to response. Key bytes the trace hides stay\n"
            "hidden. Event lines of the library are shown as they are; --link also shows\n"
            "every acknowledgement and enquiry. Needs no reader.\n",
            {},
            {"--link"},
            false,
            runTrace};
}

}  // namespace tollrdr::tool

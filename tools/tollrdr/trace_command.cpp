// The "trace decode FILE" and "trace scenario FILE" commands (decoding in
// trace_decode.cpp; the scenario is the simulator's replay script, written
// as its scenario sections: tollrdr_sim/replay_script.h).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

#include "commands.h"
#include "session.h"
#include "text.h"
#include "tollrdr_sim/replay_script.h"
#include "trace_decode.h"

namespace tollrdr::tool {
namespace {

// Carries out the two trace commands, which work on a recorded file and not on a reader.
// runTrace() checks the words given, then either decodes the file into items or passes it to
// runScenario(), which writes one handle's exchanges as a replay scenario. Both put their results
// into the report's root object for JSON mode, whatever they print for people. Wrong usage is
// thrown as UsageError, and a trace that cannot be opened for decoding as ToolError.
// traceCommand() binds the handler to its name, help and options.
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
    // Reached only by a value outside the listed kinds. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "message";
}

Json itemJson(const TraceItem& item) {
    Json j = Json::object();
    j.set("kind", Json::string(kindName(item.kind)));
    j.set("time", Json::string(isoStamp(item.stamp)));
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

// Repeats the synopsis in traceCommand(); a change to the options belongs in both.
const char kTraceUsage[] =
    "usage: tollrdr trace decode FILE [--link] | tollrdr trace scenario FILE [--handle N] "
    "[--from TIME] [--to TIME] [--output FILE]";

int runScenario(Context& ctx, const std::string& file) {
    sim::ReplaySelection selection;
    if (auto h = ctx.args.value("--handle")) {
        const auto n = parseNumber(*h, 1, 999999999);
        if (!n) throw UsageError("--handle is a handle number, not " + *h);
        selection.handle = static_cast<int>(*n);
    }
    selection.from = ctx.args.value("--from");
    selection.to = ctx.args.value("--to");
    // Exchange by exchange, as the trace is read: the memory needed does
    // not grow with the trace.
    std::unique_ptr<sim::ReplayTraceFile> trace;
    try {
        trace = std::make_unique<sim::ReplayTraceFile>(file, selection);
    } catch (const sim::ReplayError& e) {
        throw UsageError(e.what());
    }
    const sim::ReplayScript& script = trace->script();
    const std::string head = sim::replayScenarioHead(script, trace->exchanges(),
                                                     trace->firstStamp(), trace->lastStamp());
    const auto writeAll = [&](const auto& write) {
        write(head);
        while (const std::optional<sim::ReplayStep> step = trace->next()) {
            write(sim::replayExchangeText(*step));
        }
    };
    if (auto path = ctx.args.value("--output")) {
        std::ofstream out(*path, std::ios::trunc);
        writeAll([&](const std::string& text) { out << text; });
        if (!out.flush()) throw UsageError("cannot write " + *path);
        ctx.report.line("wrote " + *path + ": handle " + std::to_string(script.handle) + ", " +
                        std::to_string(trace->exchanges()) + " exchanges");
        ctx.report.root().set("output", Json::string(*path));
    } else if (ctx.global.json) {
        ctx.report.streamText("scenario");
        writeAll([&](const std::string& text) { ctx.report.streamTextPart(text); });
    } else {
        writeAll([](const std::string& text) { std::fputs(text.c_str(), stdout); });
    }
    Json notes = Json::array();
    for (const std::string& n : script.notes) {
        std::fprintf(stderr, "tollrdr: note: %s\n", n.c_str());
        notes.push(Json::string(n));
    }
    ctx.report.root().set("handle", Json::number(script.handle));
    ctx.report.root().set("exchanges", Json::number(static_cast<long long>(trace->exchanges())));
    ctx.report.root().set("notes", notes);
    return 0;
}

int runTrace(Context& ctx) {
    const auto& p = ctx.args.positional;
    if (p.size() == 2 && p[0] == "scenario") return runScenario(ctx, p[1]);
    if (p.size() != 2 || p[0] != "decode") throw UsageError(kTraceUsage);
    std::ifstream in(p[1], std::ios::binary);
    if (!in) throw ToolError("cannot read the trace file " + p[1]);
    DecodeOptions options;
    options.link = ctx.args.flag("--link");
    // Item by item, as the file is read: the memory needed does not grow
    // with the trace (lane traces only grow).
    TraceDecoder decoder(options);
    Report& r = ctx.report;
    r.streamArray("items");
    long long records = 0;
    const auto show = [&](const std::vector<TraceItem>& items) {
        for (const TraceItem& item : items) {
            if (r.json()) {
                r.streamItem(itemJson(item));
            } else {
                r.line(formatItem(item));
            }
            if (item.isRecord()) ++records;
        }
    };
    for (std::string line; std::getline(in, line);) {
        decoder.line(line);
        show(decoder.take());
        // Before a read that may wait (a trace still being written, a
        // pipe), what is decoded so far goes out.
        if (in.rdbuf()->in_avail() == 0) r.flush();
    }
    if (in.bad()) throw ToolError("cannot read the trace file " + p[1]);
    show(decoder.take());
    r.root().set("records", Json::number(records));
    return 0;
}

}  // namespace

Command traceCommand() {
    return {"trace",
            "trace decode FILE [--link] | trace scenario FILE [--handle N] [--from TIME] [--to "
            "TIME] [--output FILE]",
            "decode: decodes a communication trace file (written with LogLevel=2): each\n"
            "Send/Recv line becomes the frame it shows, unstuffed and checked; data frames\n"
            "become request and response records (chained parts joined) with their names,\n"
            "fields, return codes and the time from request to response. Key bytes the trace\n"
            "hides stay hidden. Event lines of the library are shown as they are; --link also\n"
            "shows every acknowledgement and enquiry.\n"
            "scenario: writes the reader's side of one handle as a scenario file for\n"
            "tollrdr-sim --scenario: one [exchange] per request with the reader's responses,\n"
            "their delays and chaining, and the link events (no answer, reset, lost frame,\n"
            "silence). --handle N (default: the first handle; the trace's call lines tell which\n"
            "frames are whose), --from/--to TIME keep the requests in that span (yyyy-mm-dd\n"
            "hh:mm:ss.mmm as the tool prints times, yyyy-mm-dd hh:mm, yyyy-mm-dd, the trace's\n"
            "own dd/mm/yy forms, or hh:mm[:ss[.mmm]] for a trace of one\n"
            "day), --output FILE writes it there instead of to standard output. What the trace\n"
            "holds that cannot be replayed is said on standard error.\n"
            "Neither needs a reader.\n",
            {"--handle", "--from", "--to", "--output"},
            {"--link"},
            false,
            runTrace};
}

}  // namespace tollrdr::tool

// Fuzzes the reading of trace files, the one reading shared by the trace
// decoder and the replay: any text read line by line, every handle's replay
// script built from it, written as scenario sections and read back.
//
// Checked: the events taken out as their handles settle, line by line, are
// the events of the whole reading with the same handles; every record is
// whole (its hidden-byte marks and packet lengths fit its bytes, no packet
// longer than a frame carries), every event names a line of the input, a
// script reads back from its scenario text as the same script (requests,
// hidden bytes, link events, responses with their delays and chaining),
// and each answer's packets carry exactly its record.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"
#include "tollrdr_sim/frame_codec.h"
#include "tollrdr_sim/packet_chain.h"
#include "tollrdr_sim/replay_script.h"
#include "tollrdr_sim/trace_reader.h"

namespace {

using tollrdr::sim::ReplayAction;
using tollrdr::sim::ReplayScript;
using tollrdr::sim::ReplayStep;
using tollrdr::sim::TraceEvent;

void check(bool ok) {
    if (!ok) std::abort();
}

void checkEvent(const TraceEvent& e, size_t lines) {
    check(e.line >= 1 && e.line <= lines);
    check(e.handle >= 0);
    if (e.kind != TraceEvent::Kind::Record) return;
    check(!e.record.empty());
    check(e.hidden.empty() || e.hidden.size() == e.record.size());
    check(!e.parts.empty());
    size_t bodies = 0;
    for (size_t p : e.parts) {
        check(p >= 1 && p <= tollrdr::sim::kMaxFramePayload);
        bodies += p - 1;
    }
    check(bodies + 1 == e.record.size());
}

// The packets an answer goes out in carry exactly its record.
void checkPackets(const ReplayAction& a) {
    if (a.kind != ReplayAction::Kind::Respond) return;
    tollrdr::sim::ChainAssembler joined;
    bool complete = false;
    const std::vector<tollrdr::sim::ReplayBytes> packets = a.packets();
    for (size_t i = 0; i < packets.size(); ++i) {
        check(packets[i].size() <= tollrdr::sim::kMaxFramePayload);
        if (!a.parts.empty()) check(packets[i].size() == a.parts[i]);
        complete = joined.add(packets[i].data(), packets[i].size());
        check(complete == (i + 1 == packets.size()));
    }
    check(complete && joined.record() == a.record);
}

bool sameAction(const ReplayAction& a, const ReplayAction& b) {
    return a.kind == b.kind && a.afterMs == b.afterMs && a.record == b.record && a.parts == b.parts;
}

bool sameStep(const ReplayStep& a, const ReplayStep& b) {
    if (a.request != b.request || a.hidden != b.hidden || a.lost != b.lost ||
        a.silentMs != b.silentMs || a.actions.size() != b.actions.size()) {
        return false;
    }
    for (size_t i = 0; i < a.actions.size(); ++i) {
        if (!sameAction(a.actions[i], b.actions[i])) return false;
    }
    return true;
}

void roundTrip(const ReplayScript& script) {
    std::istringstream text(tollrdr::sim::replayScenarioText(script));
    const tollrdr::sim::app::Scenario back = tollrdr::sim::app::parseScenario(text, "fuzz.ini");
    check(back.replay.has_value());
    const ReplayScript& read = *back.replay;
    check(read.handle == script.handle && read.timing == script.timing &&
          read.strict == script.strict &&
          read.readerStartsHandshake == script.readerStartsHandshake);
    check(read.steps.size() == script.steps.size());
    for (size_t i = 0; i < script.steps.size(); ++i) {
        check(sameStep(read.steps[i], script.steps[i]));
        for (const ReplayAction& a : script.steps[i].actions) checkPackets(a);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tollrdr::sim::TraceReader reader;
    tollrdr::sim::TraceReader settling;  // read as a long trace is
    std::vector<TraceEvent> settled;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        reader.line(input.substr(start, end - start));
        settling.line(input.substr(start, end - start));
        for (TraceEvent& e : settling.takeSettled()) settled.push_back(std::move(e));
        start = end + 1;
    }
    for (TraceEvent& e : settling.take()) settled.push_back(std::move(e));
    check(settled.size() == reader.events().size());
    for (size_t i = 0; i < settled.size(); ++i) {
        const TraceEvent& e = reader.events()[i];
        check(settled[i].kind == e.kind && settled[i].line == e.line &&
              settled[i].handle == e.handle && settled[i].record == e.record);
    }
    for (const TraceEvent& e : reader.events()) checkEvent(e, reader.lines());
    for (int handle : tollrdr::sim::traceHandles(reader.events())) {
        tollrdr::sim::ReplaySelection selection;
        selection.handle = handle;
        try {
            roundTrip(tollrdr::sim::buildReplayScript(reader.events(), reader.notes(), "fuzz.log",
                                                      selection));
        } catch (const tollrdr::sim::ReplayError&) {
            // A handle without requests: said, not replayed.
        }
    }
    return 0;
}

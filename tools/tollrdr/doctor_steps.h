// What both doctors (doctor.cpp on Linux, doctor_win32.cpp on Windows) do
// alike: the report of each link (one line and one JSON object per check,
// stopping at the first broken one), the search for the reader's line
// speed, and the checks of the library, the reader and the card.
//
// Threads: used by the tool's main thread only.
#pragma once

#include <string>
#include <vector>

#include "commands.h"
#include "config_rules.h"
#include "line_probe.h"
#include "session.h"

namespace tollrdr::tool {

// "9600 baud", and rates joined by ", ".
std::string baudText(int rate);
std::string joinedRates(const std::vector<int>& rates);

class DoctorSteps {
protected:
    explicit DoctorSteps(Context& ctx) : ctx_(ctx), r_(ctx.report) {}

    void ok(const std::string& check, const std::string& text);
    // Reports the check as failed and that the walk ends there.
    void failed(const std::string& check, const std::string& text);
    // failed(), then a Failure that ends the command.
    [[noreturn]] void broken(const std::string& check, const std::string& text);

    // Runs a step that may throw the library's Failure or a ToolError: the
    // failure becomes the check's result and ends the walk.
    template <typename Step>
    void guarded(const std::string& check, Step&& step) {
        try {
            step();
        } catch (const ToolError& e) {
            failed(check, e.what());
            throw;
        }
    }

    // line: the reader answers the link's reset request at the configured
    // speed, or at one of the speeds the library tries in turn; else at
    // which other speed of the speed table it does (broken).
    void checkLine(const PortRoute& route, ProbeLine& line);
    // A network port instead of device and line: the URL, name resolution,
    // the TCP connect and the RFC 2217 negotiation, each a check of its own.
    void checkNetwork(const PortRoute& route);
    // library, reader, card.
    void checkLibrary(LoadedLibrary& loaded);
    void checkReader(Session& s);
    void checkCard(Session& s);
    // The last line when every link answered.
    void finish(const std::string& summary);

    Context& ctx_;
    Report& r_;
    Json checks_ = Json::array();
};

}  // namespace tollrdr::tool

// The doctor's shared steps (see doctor_steps.h).
#include "doctor_steps.h"

#include <algorithm>
#include <set>

#include "net_port_check.h"
#include "text.h"

namespace tollrdr::tool {
namespace {

// How long the probe listens at one speed (it asks twice).
constexpr std::chrono::milliseconds kProbeWindow{500};

// The order the other speeds are tried in: the common ones first.
constexpr int kProbeOrder[] = {115200, 38400, 9600, 57600, 19200, 230400, 4800, 2400, 1800, 1200};

// Fills the name to nine columns, so "port" gets five spaces and "library" two. resize also cuts:
// a check name longer than nine characters would be shortened in the text line, while the JSON
// keeps it whole.
std::string pad(const std::string& check) {
    std::string s = check;
    s.resize(9, ' ');
    return s;
}

}  // namespace

// Expects a rate such as 9600, not a speed code; callers convert with baudOfCode first.
std::string baudText(int rate) { return std::to_string(rate) + " baud"; }

// {9600, 19200} gives "9600, 19200"; an empty list gives an empty string.
std::string joinedRates(const std::vector<int>& rates) {
    std::string out;
    for (int r : rates) out += (out.empty() ? "" : ", ") + std::to_string(r);
    return out;
}

// Prints the text line at once but only collects the JSON object in checks_. The collection
// reaches the report's root in failed() or finish(), so a walk has to end in one of them.
void DoctorSteps::ok(const std::string& check, const std::string& text) {
    r_.line(pad(check) + "ok      " + text);
    checks_.push(Json::object()
                     .set("check", Json::string(check))
                     .set("ok", Json::boolean(true))
                     .set("result", Json::string(text)));
}

// Only reports; the caller has to throw, as broken() and guarded() do.
void DoctorSteps::failed(const std::string& check, const std::string& text) {
    r_.line(pad(check) + "FAILED  " + text);
    checks_.push(Json::object()
                     .set("check", Json::string(check))
                     .set("ok", Json::boolean(false))
                     .set("result", Json::string(text)));
    // finish() is not reached after a failure, so the checks gathered so far, this one included,
    // are stored here.
    r_.root().set("checks", checks_);
    r_.line("== broken at " + check + "; the checks after it were not run");
}

// Reports first and throws second. The guarded() steps below do not call it, because guarded()
// itself reports what a step throws.
void DoctorSteps::broken(const std::string& check, const std::string& text) {
    failed(check, text);
    throw Failure(check, -1, check + ": " + text);
}

// Probes one speed after another until the reader answers, the speeds the library would use coming
// first. With 9600 configured and 19200 as alternative the order is 9600, 19200, 115200, 38400,
// 57600 and so on.
void DoctorSteps::checkLine(const PortRoute& route, ProbeLine& line) {
    const int configured = baudOfCode(route.speedCode);
    std::vector<int> order{configured};
    for (int a : route.alternatives) order.push_back(a);
    for (int rate : kProbeOrder) order.push_back(rate);
    std::set<int> tried;
    std::vector<int> noisy;
    for (int rate : order) {
        // Skips a rate that is not positive and one already probed: insert() reports false in
        // .second for a duplicate, such as the 9600 of the table when 9600 is configured.
        if (rate <= 0 || !tried.insert(rate).second) continue;
        const ProbeLine::Answer a = line.probe(speedCodeOf(rate), kProbeWindow);
        // Bytes without a valid answer show that something is on the line; the rate is kept for
        // the final message and the search goes on.
        if (a.bytes > 0 && !a.answered) noisy.push_back(rate);
        if (!a.answered) continue;
        r_.root().set("reader_speed", Json::number(rate));
        const std::string how = a.control == kResetAnswer ? "answers the link's reset request"
                                                          : "sends reset requests of its own";
        if (rate == configured) {
            return ok("line", "the reader " + how + " at " + baudText(rate) + " (" +
                                  std::to_string(a.elapsedMs) + " ms)");
        }
        // Three outcomes for an answer: at the configured speed or a listed alternative the check
        // passes, at any other speed it is broken. With 9600 configured and no alternatives, an
        // answer at 38400 ends here as a failure.
        const bool listed = std::find(route.alternatives.begin(), route.alternatives.end(), rate) !=
                            route.alternatives.end();
        if (listed) {
            return ok("line", "the reader " + how + " at " + baudText(rate) +
                                  ", one of the speeds the library tries in turn");
        }
        // Does not return, so the loop ends here. The entry may be absent, since the Windows
        // doctor lets a port without one pass.
        broken("line", "reader answers at " + std::to_string(rate) + ", " + kConfigFileName +
                           " says " + std::to_string(configured) + " (" +
                           route.entry.value_or("its default") + ")");
    }
    // The speeds named are the ones probed, so the line never claims more.
    std::string text = "the reader does not answer the link's reset request at " +
                       baudText(configured) + " nor at any other speed of the speed table (" +
                       joinedRates(std::vector<int>(tried.begin(), tried.end())) + ")";
    // Silence points to power or cabling, noise to another device, so the two get different
    // endings. The list of tried speeds before it is ascending, as the set sorts it, not in
    // probing order.
    text += noisy.empty() ? ": is it powered, and cabled to " + route.devicePath() + "?"
                          : "; bytes arrived at " + joinedRates(noisy) +
                                " baud, but no frame of the link (another device or noise)";
    broken("line", text);
}

// The connection work is done in checkNetworkPort; this only reports its results in order, up to
// the first that failed.
void DoctorSteps::checkNetwork(const PortRoute& route) {
    for (const NetCheck& c : checkNetworkPort(route.device, baudOfCode(route.speedCode))) {
        if (!c.ok) broken(c.check, c.text);
        ok(c.check, c.text);
    }
}

// Fills the caller's object, which has to outlive the Session built on it. Only the loading is
// guarded; the version is asked for once that has succeeded.
void DoctorSteps::checkLibrary(LoadedLibrary& loaded) {
    guarded("library", [&] { loadVariant(ctx_, ctx_.global, loaded); });
    char version[100] = {};
    loaded.library.api().JT_GetVersion(version, sizeof version);
    r_.root().set("library", Json::string(version));
    ok("library", loaded.library.path() + " (" + version + ")");
}

// openReader() comes first because the version call needs the handle. The buffers start zeroed, so
// they are valid empty strings even if nothing is written to them.
void DoctorSteps::checkReader(Session& s) {
    guarded("reader", [&] {
        s.openReader();
        char id[100] = {}, iface[100] = {};
        s.check("JT_ReaderVersion",
                s.api().JT_ReaderVersion(s.handle(), id, sizeof id, iface, sizeof iface));
        r_.root().set("reader", Json::string(id));
        r_.root().set("interface", Json::string(iface));
        ok("reader", std::string(id) + ", interface " + iface);
    });
}

void DoctorSteps::checkCard(Session& s) {
    guarded("card", [&] {
        std::string serial;
        const int type = s.tryOpenCard(serial);
        // -1 stands for an empty field and passes. It has to be tested before the other negative
        // values, which go to s.check as errors of JT_OpenCard.
        if (type == -1) return ok("card", "no card in the field");
        if (type < 0) s.check("JT_OpenCard", type);
        r_.root().set("card_type", Json::number(type));
        r_.root().set("serial", Json::string(serial));
        ok("card", std::to_string(type) + " " + cardTypeName(type) + ", serial " + serial);
    });
}

// Call once, after the last check: a result added later would be missing from the stored list.
void DoctorSteps::finish(const std::string& summary) {
    r_.root().set("checks", checks_);
    r_.line("== " + summary);
}

}  // namespace tollrdr::tool

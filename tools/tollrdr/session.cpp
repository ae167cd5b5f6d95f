// The reader session of a tollrdr command (see session.h).
#include "session.h"

#include <cstdio>

#include "interrupt.h"
#include "text.h"
#include "trace_tap.h"

namespace tollrdr::tool {

std::string cardResultText(int result) {
    if (result == 0) return "success";
    if (result == -1000) return "bad argument or handle not open";
    if (result == -1) return "failed";
    if (result >= 0x100 && result <= 0xFFFF) return "status word " + statusWordText(result);
    if (result > 0 && result < 0x100)
        return "raw code " + std::to_string(result) + ": " + rawCodeMeaning(result);
    return "result " + std::to_string(result);
}

Session::Session(const Library& library, std::string port, const TraceTap* tap)
    : lib_(library), port_(std::move(port)), tap_(tap), traceMark_(tap ? tap->size() : 0) {}

Session::~Session() {
    // The card goes first because closeCard() needs the handle, which closeReader() sets to 0.
    if (cardOpen_) closeCard();
    if (handle_ > 0) closeReader();
}

std::string Session::statusText(int code) const {
    char text[64] = {};
    api().JT_GetStatusMsg(code, text, sizeof text);
    return gbkToUtf8(text);
}

std::vector<std::string> Session::takeReasons() const {
    if (tap_ == nullptr) return {};
    return libraryReasons(tap_->linesFrom(traceMark_));
}

Failure Session::failure(const std::string& step, int code, std::string message) const {
    std::optional<int> raw;
    if (handle_ > 0) {
        raw = api().JT_GetLastError(handle_);
        if (*raw != 0 && *raw != code) {
            message += "; last error " + std::to_string(*raw) + " (" +
                       rawCodeMeaning(*raw, requestCodeOfCall(step)) + ")";
        }
    }
    const std::vector<std::string> reasons = takeReasons();
    for (const auto& r : reasons) message += "; the library says: " + r;
    if (tap_ != nullptr && tap_->tracePath().empty()) message += kNoTraceHint;
    Failure f(step, code, message);
    f.lastError = raw;
    f.reasons = reasons;
    return f;
}

void Session::check(const std::string& step, int code) const {
    if (code != 0) {
        throw failure(step, code,
                      step + " failed: " + std::to_string(code) + " " + statusText(code) + " (" +
                          codeMeaning(code) + ")");
    }
    if (tap_ != nullptr) traceMark_ = tap_->size();
    interrupts::check();
}

void Session::checkCard(const std::string& step, int result) const {
    if (result != 0) {
        throw failure(step, result,
                      step + " failed: card result " + std::to_string(result) + " (" +
                          cardResultText(result) + ")");
    }
    if (tap_ != nullptr) traceMark_ = tap_->size();
    interrupts::check();
}

namespace {
// The cheap check before an open that may wait 4 s for a reader: a port
// name the configuration does not map opens the library's default device.
void warnUnmappedPort(const ConfigView& config, const std::string& port) {
    const PortRoute route = config.route(port);
    if (route.entry) return;
    const std::string file =
        config.path ? *config.path : kConfigFileName + std::string(" (none found)");
    if (!route.settingsKey.empty()) {
        // Windows: the DLL opens the COM port of that name all the same, at
        // its default line settings.
        std::fprintf(stderr,
                     "tollrdr: warning: %s has no %s in [COMMS] of %s: the DLL opens it at %d "
                     "baud, its default\n",
                     route.name.c_str(), route.settingsKey.c_str(), file.c_str(),
                     baudOfCode(route.speedCode));
        return;
    }
    std::string names;
    for (const auto& [name, entry] : config.ports) names += (names.empty() ? "" : ", ") + name;
    std::fprintf(stderr,
                 "tollrdr: warning: %s is not in [COMMS] of %s (%s): the library opens "
                 "its default device %s instead\n",
                 route.name.c_str(), file.c_str(),
                 names.empty() ? "it maps no port" : ("it maps " + names).c_str(),
                 route.devicePath().c_str());
}
}  // namespace

int Session::openReader() {
    if (tap_ != nullptr) warnUnmappedPort(tap_->config(), port_);
    char port[256] = {};
    port_.copy(port, sizeof port - 1);
    const int h = api().JT_OpenReader(0, port);
    if (h <= 0) {
        throw failure(
            "JT_OpenReader", h,
            "JT_OpenReader(" + port_ + ") failed: " + std::to_string(h) + " " + statusText(h) +
                " (" + codeMeaning(h) + ")" +
                (doctorHint ? "; tollrdr doctor --port " + port_ + " checks the port and the reader"
                            : ""));
    }
    handle_ = h;
    if (tap_ != nullptr) {
        // What else the library warned about while opening (a speed it
        // overrides) is said too: the reader works, but maybe not as meant.
        for (const std::string& w : libraryWarnings(tap_->linesFrom(traceMark_))) {
            if (w.rfind("port ", 0) != 0) std::fprintf(stderr, "tollrdr: warning: %s\n", w.c_str());
        }
    }
    interrupts::check();
    return h;
}

int Session::tryOpenCard(std::string& serial) {
    int place = 0;
    char number[32] = {};
    const int type = api().JT_OpenCard(handle_, &place, number);
    // 0 is a card type too, so only negative answers mean that no card was opened; serial then
    // keeps its old value.
    if (type >= 0) {
        cardOpen_ = true;
        serial = number;
    }
    interrupts::check();
    return type;
}

int Session::openCard(std::string& serial) {
    const int type = tryOpenCard(serial);
    // check() throws for any code but 0, so it may only see negative answers: type 1, an M1 card,
    // would otherwise be reported as a failure.
    if (type < 0) check("JT_OpenCard", type);
    return type;
}

int Session::closeCard() {
    // Cleared before the call, so the destructor does not close the card a second time even if
    // this close fails.
    cardOpen_ = false;
    return api().JT_CloseCard(handle_);
}

void Session::closeReader() {
    const int h = handle_;
    handle_ = 0;
    api().JT_CloseReader(h);
}

}  // namespace tollrdr::tool

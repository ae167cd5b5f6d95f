// The "monitor" command: a continuous watch of the reader's field, one line
// per card that arrives and per card that leaves (with the time, its type
// and serial number), until interrupted (or --count events, or --timeout).
//
// The field is polled: JT_OpenCard, and when a card answered, JT_CloseCard
// at once, so that the next poll finds it again (or not). A reader that
// stops answering is reported once and polled on; its return is reported
// too.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "commands.h"
#include "interrupt.h"
#include "platform/os.h"
#include "session.h"
#include "text.h"

namespace tollrdr::tool {
namespace {

// "2025-12-24 10:11:12.345", local time.
std::string now() {
    const os::LocalTime t = os::localTime();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    return buf;
}

// What makes two polls see the same card: equal type and equal serial number.
struct FieldCard {
    int type = 0;
    std::string serial;
    bool operator==(const FieldCard& o) const { return type == o.type && serial == o.serial; }
};

// Keeps what the last polls found (the card in the field, whether the reader is lost) and reports
// only changes against it. It holds references, so the context and the session must outlive it.
class Monitor {
public:
    Monitor(Context& ctx, Session& s) : ctx_(ctx), s_(s) {}

    // Polls until `count` events (0: no limit) or the deadline.
    int run(long count, std::chrono::steady_clock::time_point deadline,
            std::chrono::milliseconds interval) {
        ctx_.report.line(now() + "  watching " + ctx_.global.port + " (Ctrl-C ends)");
        while (count == 0 || events_ < count) {
            poll();
            // Stops when the next sleep would pass the deadline: with 150 ms left and an interval
            // of 200 it ends now. The first poll has run by then in any case. The interval is
            // added to now, not subtracted from the deadline, which works with time_point::max()
            // as well.
            if (std::chrono::steady_clock::now() + interval > deadline) break;
            interrupts::sleepFor(interval);
        }
        ctx_.report.root().set("events", Json::number(events_));
        return 0;
    }

private:
    // Sorts a poll into three cases: a type of 0 or more is a card, -1 an empty field, any other
    // value a reader that does not answer.
    void poll() {
        std::string serial;
        const int type = s_.tryOpenCard(serial);
        if (type >= 0) {
            s_.closeCard();
            // Called before seen(), so the reader's return is printed ahead of the card change
            // found in the same poll.
            readerBack();
            return seen(FieldCard{type, serial});
        }
        if (type == -1) {
            readerBack();
            return seen(std::nullopt);
        }
        // inField_ is left alone while the reader is lost: a card still there at its return causes
        // no event, and one that has gone is reported as out then.
        if (!readerLost_) {
            readerLost_ = true;
            const int raw = s_.api().JT_GetLastError(s_.handle());
            event("reader",
                  "reader not answering: JT_OpenCard " + std::to_string(type) + ", last error " +
                      std::to_string(raw) + " (" +
                      rawCodeMeaning(raw, requestCodeOfCall("JT_OpenCard")) + ")",
                  std::nullopt);
        }
    }

    void readerBack() {
        if (!readerLost_) return;
        readerLost_ = false;
        event("reader", "reader answering again", std::nullopt);
    }

    void seen(const std::optional<FieldCard>& card) {
        // Two empty optionals compare equal, so a field that stays empty is silent too.
        if (card == inField_) return;
        // Out comes before in: when one card replaces another between two polls, both lines appear
        // and two events are counted.
        if (inField_) event("card_out", "card out", inField_);
        if (card) event("card_in", "card in ", card);
        inField_ = card;
    }

    void event(const std::string& kind, const std::string& text,
               const std::optional<FieldCard>& card) {
        // Taken once, so that the text line and the JSON object carry the same time.
        const std::string time = now();
        std::string line = time + "  " + text;
        Json j = Json::object().set("event", Json::string(kind)).set("time", Json::string(time));
        if (card) {
            line += "  " + std::to_string(card->type) + " " + cardTypeName(card->type) +
                    "  serial " + card->serial;
            j.set("card_type", Json::number(card->type))
                .set("card", Json::string(cardTypeName(card->type)))
                .set("serial", Json::string(card->serial));
            // Only card events count towards --count; losing the reader and its return do not.
            ++events_;
        } else {
            j.set("text", Json::string(text));
        }
        ctx_.report.line(line);
        ctx_.report.event(j);
    }

    Context& ctx_;
    Session& s_;
    // Empty at the start, so a card already lying in the field is reported as arriving at the
    // first poll.
    std::optional<FieldCard> inField_;
    bool readerLost_ = false;
    long events_ = 0;
};

int runMonitor(Context& ctx) {
    const long count = optionNumber(ctx, "--count", 0, 1, 1000000000);
    // A year at most, or what a long holds (32 bits on Windows: 24 days).
    constexpr long kLongestTimeout =
        static_cast<long>(std::min<long long>(86400000LL * 365, std::numeric_limits<long>::max()));
    const long timeoutMs = optionNumber(ctx, "--timeout", 0, 1, kLongestTimeout);
    const long intervalMs = optionNumber(ctx, "--interval", 200, 10, 60000);
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    s.openReader();
    const auto deadline =
        timeoutMs > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)
                      : std::chrono::steady_clock::time_point::max();
    return Monitor(ctx, s).run(count, deadline, std::chrono::milliseconds(intervalMs));
}

}  // namespace

// The true makes the tool load the library before the command runs; runMonitor dereferences
// ctx.library without a test.
Command monitorCommand() {
    return {"monitor",
            "monitor [--interval MS] [--count N] [--timeout MS]",
            "Watches the reader's field and prints one line per card that arrives (card in)\n"
            "and per card that leaves (card out), with the time, the card type and the\n"
            "serial number, until Ctrl-C (exit status 130, the reader closed), N card\n"
            "events (--count) or MS milliseconds (--timeout); both end with status 0. The\n"
            "field is polled every --interval (default 200 ms) with JT_OpenCard, each card\n"
            "found closed again at once. A reader that stops answering is reported once,\n"
            "and its return. With --json each event is one JSON object on a line of its\n"
            "own as it happens, and the ending one more.\n",
            {"--interval", "--count", "--timeout"},
            {},
            true,
            runMonitor,
            0,
            0};
}

}  // namespace tollrdr::tool

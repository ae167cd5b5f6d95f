// The control commands of tollrdr-sim (see control.h).
#include "control.h"

#include <sstream>

#include "tollrdr_sim/cpc_card.h"
#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/reader_model.h"
#include "tollrdr_sim/record_text.h"

namespace tollrdr::sim::app {
namespace {

// Splits on runs of whitespace, so leading, trailing and repeated blanks vanish and a blank line
// gives an empty vector, which execute answers with an empty string.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Takes one or two hex digits in either case, without a prefix: "a" gives 10, "1F" gives 31, "0x1"
// is refused for its length. out is untouched on refusal.
bool hexByte(const std::string& text, uint8_t& out) {
    if (text.empty() || text.size() > 2) return false;
    for (char c : text) {
        // The cast matters: a negative char passed to isxdigit is undefined behaviour.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    out = static_cast<uint8_t>(std::stoi(text, nullptr, 16));
    return true;
}

// Reads an unsigned decimal from 0 to max inclusive; a sign or blank is refused, so callers need
// no check for negative values. A number above max is still stored in out although the result is
// false.
bool count(const std::string& text, long max, long& out) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so stol below cannot
    // throw.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    out = std::stol(text);
    return out <= max;
}

const char* ledText(LedState s) {
    switch (s) {
        case LedState::On:
            return "on";
        case LedState::Flashing:
            return "flashing";
        default:
            return "off";
    }
}

}  // namespace

Controller::Controller(Simulator& sim, const World* world, SessionLog& log)
    : sim_(sim), world_(world), log_(log) {
    // Without a world there is no list of cards to look names up in, so the card in the field at
    // this moment is kept. Holding it here lets insert put it back after remove; if the field is
    // empty now, there is no card to insert later.
    if (world_ == nullptr) kindCard_ = sim_.model().card();
}

std::string Controller::help() {
    return "ok commands: cards, insert NAME, remove, rc CODE RC [TIMES], drop CODE [TIMES], "
           "delay MS, silent on|off, reset, status, block N, file NAME [OFFSET LENGTH], quit";
}

void Controller::announceField() {
    auto card = sim_.model().card();
    log_.event(card ? "field: card " + nameOf(card) : "field: empty");
}

std::string Controller::nameOf(const std::shared_ptr<Card>& card) const {
    // Tested before the comparison below, since an empty field would otherwise equal an empty
    // kindCard_ and be called "card".
    if (!card) return "none";
    if (world_ != nullptr) return world_->nameOf(card);
    return card == kindCard_ ? "card" : "";
}

std::string Controller::insert(const std::string& name) {
    // Without a world the one name that works is "card", and it too ends in the error below when
    // kindCard_ is empty.
    std::shared_ptr<Card> card = world_ != nullptr ? world_->card(name)
                                 : name == "card"  ? kindCard_
                                                   : nullptr;
    if (!card) return "error no card named " + name + " (cards lists them)";
    sim_.model().insertCard(card);
    log_.event("field: card " + name);
    return "ok card " + name + " in the field";
}

std::string Controller::remove() {
    // The card is named from the pointer removeCard returns, because the field no longer holds it.
    // Removing from an empty field is answered with ok too.
    auto card = sim_.model().removeCard();
    log_.event("field: empty");
    return card ? "ok card " + nameOf(card) + " taken out" : "ok the field was empty";
}

std::string Controller::cards() const {
    const std::string inField = nameOf(sim_.model().card());
    std::vector<std::string> names = world_ != nullptr ? world_->cardNames()
                                     : kindCard_       ? std::vector<std::string>{"card"}
                                                       : std::vector<std::string>{};
    std::string out = "ok";
    // The star marks the card now in the field: with A and B known and B inserted, the answer is
    // "ok A B*".
    for (const auto& n : names) out += " " + n + (n == inField ? "*" : "");
    if (names.empty()) out += " (no cards)";
    return out;
}

std::string Controller::status() const {
    ReaderModel& m = sim_.model();
    return std::string("ok link ") + (sim_.linkUp() ? "up" : "down") + ", reader " +
           (m.isOpen() ? "open" : "closed") + ", field " + nameOf(m.card()) + ", leds red " +
           ledText(m.led(Led::Red)) + " green " + ledText(m.led(Led::Green)) + " blue " +
           ledText(m.led(Led::Blue)) + ", beeps " + std::to_string(m.beepCount());
}

std::string Controller::block(const std::string& number) const {
    // The cast gives null both for an empty field and for a card of another type, so one error
    // answers both.
    auto card = std::dynamic_pointer_cast<M1Card>(sim_.model().card());
    if (!card) return "error no M1 card in the field";
    long n = 0;
    if (!count(number, 1000000, n)) return "error N is a block number";
    if (n >= card->blockCount()) {
        return "error block " + number + " is beyond this " +
               (card->size() == M1Card::Size::k1K ? "1K" : "4K") + " card (blocks 0 to " +
               std::to_string(card->blockCount() - 1) + ")";
    }
    const M1Card::Block data = card->block(static_cast<int>(n));
    return "ok block " + std::to_string(n) + " " + hexText(data.data(), data.size());
}

// Expects the words of the whole command, two or four of them as execute checks: w[1] is the file
// name, w[2] and w[3] the offset and length.
std::string Controller::file(const std::vector<std::string>& w) const {
    auto card = std::dynamic_pointer_cast<CpcCard>(sim_.model().card());
    if (!card) return "error no pass card in the field";
    const auto id = CpcCard::fileByName(w[1]);
    if (!id) return "error no file " + w[1] + " (" + CpcCard::fileNames() + ")";
    const std::string name = *CpcCard::nameOfFile(*id);
    const Bytes data = card->file(*id);
    // The two-word form keeps these defaults and shows the whole file, skipping the range checks.
    long offset = 0, length = static_cast<long>(data.size());
    if (w.size() == 4) {
        if (!count(w[2], 1000000, offset) || !count(w[3], 1000000, length) || length == 0) {
            return "error OFFSET and LENGTH are numbers, LENGTH 1 or more";
        }
        // Both numbers are at most 1000000, so the sum cannot overflow. In a file of 512 bytes,
        // offset 500 with length 12 passes and length 13 is refused.
        if (static_cast<size_t>(offset + length) > data.size()) {
            return "error " + name + " holds " + std::to_string(data.size()) + " bytes";
        }
    }
    return "ok file " + name + " " + hexText(data.data() + offset, static_cast<size_t>(length));
}

// Each branch tests the word count along with the name, so a known command with the wrong
// arguments falls through to the last line's error. The answer starts with "ok" or "error", except
// for a blank line.
std::string Controller::execute(const std::string& line) {
    const std::vector<std::string> w = words(line);
    if (w.empty()) return "";
    const std::string& c = w[0];
    if (c == "help" || c == "?") return help();
    if (c == "cards" && w.size() == 1) return cards();
    if (c == "insert" && w.size() == 2) return insert(w[1]);
    if (c == "remove" && w.size() == 1) return remove();
    if (c == "status" && w.size() == 1) return status();
    if (c == "block" && w.size() == 2) return block(w[1]);
    if (c == "file" && (w.size() == 2 || w.size() == 4)) return file(w);
    if (c == "quit" && w.size() == 1) {
        // Just sets the flag; the answer is still returned to the caller.
        quit_ = true;
        return "ok stopping";
    }
    if (c == "reset" && w.size() == 1) {
        sim_.sendResetRequest();
        log_.event("fault: reset request");
        return "ok reset request sent";
    }
    if (c == "silent" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        sim_.setSilent(w[1] == "on");
        log_.event("fault: silent " + w[1]);
        return "ok silent " + w[1];
    }
    long n = 0;
    // The bound is part of the condition, so "delay 60001" ends in the general error at the
    // bottom.
    if (c == "delay" && w.size() == 2 && count(w[1], 60000, n)) {
        sim_.setResponseDelay(std::chrono::milliseconds(n));
        log_.event("fault: delay " + w[1] + " ms");
        return "ok responses " + w[1] + " ms late";
    }
    uint8_t code = 0, rc = 0;
    // CODE and RC are hex while TIMES is decimal: "rc 1F 10 10" makes ten requests 1F answer with
    // 16.
    if (c == "rc" && (w.size() == 3 || w.size() == 4) && hexByte(w[1], code) && hexByte(w[2], rc)) {
        long times = 1;
        if (w.size() == 4 && !count(w[3], 1000000, times)) return "error TIMES is a number";
        sim_.overrideReturnCode(code, rc, static_cast<int>(times));
        log_.event("fault: rc " + w[1] + " " + w[2] + " x" + std::to_string(times));
        return "ok the next " + std::to_string(times) + " requests " + w[1] + " answer " + w[2];
    }
    if (c == "drop" && (w.size() == 2 || w.size() == 3) && hexByte(w[1], code)) {
        long times = 1;
        if (w.size() == 3 && !count(w[2], 1000000, times)) return "error TIMES is a number";
        // The limit of 1000000 checked above keeps the narrowing to int lossless; without TIMES
        // one answer is dropped.
        sim_.dropAnswers(code, static_cast<int>(times));
        log_.event("fault: drop " + w[1] + " x" + std::to_string(times));
        return "ok the next " + std::to_string(times) + " requests " + w[1] + " go unanswered";
    }
    return "error unknown command or bad arguments: " + line + " (help lists the commands)";
}

}  // namespace tollrdr::sim::app

// Parsing scenario files and building their world (see scenario.h).
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

#include "tollrdr_sim/cpc_card.h"
#include "tollrdr_sim/line_speed.h"
#include "tollrdr_sim/m1_card.h"
#include "tollrdr_sim/processor_card.h"
#include "tollrdr_sim/psam.h"
#include "tollrdr_sim/reader_model.h"
#include "tollrdr_sim/simulator.h"

namespace tollrdr::sim::app {
namespace {

// Strips blanks, tabs and the carriage return that getline leaves on files with CRLF line ends. A
// string of nothing else comes back empty; white space inside the text stays.
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::string lower(std::string s) {
    // tolower needs a value that fits an unsigned char, so a byte above 127, which may be negative
    // as a plain char, is converted first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads one scenario, keeping the place for error messages.
class Parser {
public:
    // Holds the stream by reference, so it must outlive the parser. The source name is put before
    // every error message.
    Parser(std::istream& in, std::string source) : in_(in), source_(std::move(source)) {}

    // Cuts the comment, trims the rest and hands a line that begins with [ to section(), other
    // text to setting(). Both work on the state earlier lines left, so the order of lines matters.
    // finish() comes last because its checks need the whole file: field may name a card that is
    // defined further down.
    Scenario parse() {
        std::string raw;
        while (std::getline(in_, raw)) {
            // Counted before blank lines are skipped, so error messages give the line number an
            // editor shows.
            ++line_;
            std::string text = trim(stripComment(raw));
            if (text.empty()) continue;
            if (text.front() == '[') {
                section(text);
            } else {
                setting(text);
            }
        }
        finish();
        return scenario_;
    }

private:
    enum class Section { None, Reader, Psam, Card, Faults, Replay, Exchange };

    // Being noreturn, it lets number() and yesNo() end without a return value, and it keeps the
    // None case in setting() from running on into the next case.
    [[noreturn]] void fail(const std::string& what) const {
        throw ScenarioError(source_ + ":" + std::to_string(line_) + ": " + what);
    }

    // A comment starts with # or ; at the beginning or after white space.
    static std::string stripComment(const std::string& s) {
        // The mark counts only at the start or after a blank or tab, so "version = A#1 ; note"
        // keeps "A#1" and loses "; note".
        for (size_t i = 0; i < s.size(); ++i) {
            if ((s[i] == '#' || s[i] == ';') && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
                return s.substr(0, i);
            }
        }
        return s;
    }

    // Splits the line into a kind, lowered, and a name that keeps its case: "[Card Pass]" gives
    // "card" and "Pass". The kinds other than card match only with an empty name, so "[reader x]"
    // is reported as an unknown section.
    void section(const std::string& text) {
        if (text.back() != ']') fail("a section line ends with ]");
        const std::string inner = trim(text.substr(1, text.size() - 2));
        const size_t space = inner.find_first_of(" \t");
        const std::string kind = lower(inner.substr(0, space));
        const std::string name = space == std::string::npos ? "" : trim(inner.substr(space));
        // Must come before section_ changes: closeExchange() looks at it to see whether an
        // exchange is open, and that one has to end before startExchange() begins the next.
        closeExchange();
        if (kind == "replay" && name.empty()) {
            section_ = Section::Replay;
            replaySection([&] { replay_.startReplay(); });
        } else if (kind == "exchange" && name.empty()) {
            section_ = Section::Exchange;
            // Kept apart from line_, which has moved on by the time the exchange is checked as a
            // whole.
            exchangeLine_ = line_;
            replay_.startExchange(source_ + ":" + std::to_string(line_));
        } else if (kind == "reader" && name.empty()) {
            section_ = Section::Reader;
        } else if (kind == "psam" && name.empty()) {
            section_ = Section::Psam;
            // Each [psam] line adds a SAM, and psamSetting() fills the last one. A repeated
            // [reader] or [faults] line instead goes on with the same settings.
            scenario_.psams.emplace_back();
        } else if (kind == "faults" && name.empty()) {
            section_ = Section::Faults;
        } else if (kind == "card") {
            if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
                fail("a card section is [card NAME], NAME one word");
            }
            if (name == "none") fail("\"none\" names the empty field, not a card");
            for (const auto& c : scenario_.cards) {
                if (c.name == name) fail("a second card named " + name);
            }
            section_ = Section::Card;
            scenario_.cards.emplace_back();
            scenario_.cards.back().name = name;
            // The flag belongs to the card just added, so each card has to name its own type.
            typeSet_ = false;
        } else {
            fail("unknown section [" + inner +
                 "] (reader, psam, card NAME, faults, replay, exchange)");
        }
    }

    void setting(const std::string& text) {
        // Splits at the first equals sign, so a value may hold more of them: "version = A=B" gives
        // the value "A=B".
        const size_t eq = text.find('=');
        if (eq == std::string::npos) fail("a setting is KEY = VALUE");
        const std::string key = lower(trim(text.substr(0, eq)));
        const std::string value = trim(text.substr(eq + 1));
        switch (section_) {
            case Section::None:
                fail("a setting before the first section");
            case Section::Reader:
                return readerSetting(key, value);
            case Section::Psam:
                return psamSetting(key, value);
            case Section::Card:
                return cardSetting(key, value);
            case Section::Faults:
                return faultSetting(key, value);
            case Section::Replay:
                return replaySection([&] { replay_.replaySetting(key, value); });
            case Section::Exchange:
                return replaySection([&] { replay_.exchangeSetting(key, value); });
        }
    }

    // Turns hex text into bytes. White space is dropped before the digits are paired, so "12 34",
    // "1234" and "1 234" all give 0x12 0x34. An exact of 0 accepts any length, an empty value
    // included.
    Bytes hex(const std::string& value, size_t exact, const std::string& what) const {
        Bytes out;
        std::string digits;
        for (char c : value) {
            if (c == ' ' || c == '\t') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) fail(what + ": not hex: " + value);
            digits += c;
        }
        if (digits.size() % 2 != 0) fail(what + ": an odd number of hex digits");
        for (size_t i = 0; i < digits.size(); i += 2) {
            out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
        if (exact > 0 && out.size() != exact) {
            fail(what + ": " + std::to_string(exact) + " bytes expected, " +
                 std::to_string(out.size()) + " given");
        }
        return out;
    }

    template <size_t N>
    std::array<uint8_t, N> fixed(const std::string& value, const std::string& what) const {
        // hex() has already refused any length but N, so the copy fills the array exactly.
        const Bytes b = hex(value, N, what);
        std::array<uint8_t, N> out{};
        std::copy(b.begin(), b.end(), out.begin());
        return out;
    }

    // Reads a whole number within min and max, both included. Text that is not a number and a
    // value too large for long both make stol throw, and both are reported as "not a number".
    long number(const std::string& value, long min, long max, const std::string& what,
                int base = 10) const {
        if (value.empty()) fail(what + ": a number expected");
        size_t used = 0;
        long v = 0;
        try {
            v = std::stol(value, &used, base);
        } catch (const std::exception&) {
            fail(what + ": not a number: " + value);
        }
        // stol stops at the first character it cannot use: for "12x" it returns 12 with used at 2,
        // and the comparison with the length 3 rejects it.
        if (used != value.size() || v < min || v > max) {
            fail(what + ": " + value + " is not a number from " + std::to_string(min) + " to " +
                 std::to_string(max));
        }
        return v;
    }

    bool yesNo(const std::string& value, const std::string& what) const {
        const std::string v = lower(value);
        if (v == "yes" || v == "on" || v == "true" || v == "1") return true;
        if (v == "no" || v == "off" || v == "false" || v == "0") return false;
        fail(what + ": yes or no");
    }

    void readerSetting(const std::string& key, const std::string& value) {
        if (key == "version") {
            if (value.size() > ReaderModel::kVersionBytes) fail("version: at most 16 characters");
            scenario_.version = value;
        } else if (key == "hardware-id") {
            scenario_.hardwareId = fixed<6>(value, key);
        } else if (key == "field") {
            scenario_.field = value;
        } else if (key == "baud") {
            // The bounds keep the value positive and within uint32_t for the casts below;
            // isLineSpeed() then decides whether it is a real speed.
            const long baud = number(value, 1, 4000000, key);
            if (!isLineSpeed(static_cast<uint32_t>(baud))) {
                fail("baud: " + value + " is not a line speed (" + lineSpeedList() + ")");
            }
            scenario_.readerBaud = static_cast<uint32_t>(baud);
        } else {
            fail("unknown reader setting " + key + " (version, hardware-id, field, baud)");
        }
    }

    void psamSetting(const std::string& key, const std::string& value) {
        // There is a last element, because section() adds one in the same step that makes Psam the
        // current section. The same holds for the card in cardSetting().
        PsamSpec& p = scenario_.psams.back();
        if (key == "socket") {
            // Stored as the file gives it, counted from 1; World::install() subtracts one for the
            // reader model.
            p.socket = static_cast<int>(number(value, 1, 255, key));
        } else if (key == "startup-key") {
            p.startUpKey = fixed<16>(value, key);
        } else if (key == "root-key") {
            p.rootKey = fixed<16>(value, key);
        } else {
            fail("unknown psam setting " + key + " (socket, startup-key, root-key)");
        }
    }

    // "block.4" -> 4; "file.EF02" -> "EF02".
    static std::string suffix(const std::string& key, const std::string& prefix) {
        // rfind from position 0 can match at the start only. The result is empty for a different
        // key and also for a bare "block.", so the callers treat both as unknown settings.
        return key.rfind(prefix, 0) == 0 ? key.substr(prefix.size()) : std::string();
    }

    void cardSetting(const std::string& key, const std::string& value) {
        CardSpec& c = scenario_.cards.back();
        if (key == "type") {
            const std::string t = lower(value);
            if (t == "m1") {
                c.type = CardSpec::Type::M1;
            } else if (t == "cpc") {
                c.type = CardSpec::Type::Cpc;
            } else if (t == "cpu") {
                c.type = CardSpec::Type::Cpu;
            } else {
                fail("type: m1, cpc or cpu");
            }
            typeSet_ = true;
            return;
        }
        // The type chooses which function reads the remaining settings. CardSpec starts out as M1,
        // so without this flag a card with no type line would be read as an m1 card.
        if (!typeSet_) fail("a card's first setting is its type");
        if (key == "serial") {
            c.serial = fixed<4>(value, key);
            return;
        }
        switch (c.type) {
            case CardSpec::Type::M1:
                return m1Setting(c, key, value);
            case CardSpec::Type::Cpc:
                return cpcSetting(c, key, value);
            case CardSpec::Type::Cpu:
                return cpuSetting(c, key, value);
        }
    }

    void m1Setting(CardSpec& c, const std::string& key, const std::string& value) {
        if (key == "size") {
            const std::string v = lower(value);
            if (v != "1k" && v != "4k") fail("size: 1k or 4k");
            c.large = v == "4k";
        } else if (auto s = suffix(key, "sector-keys."); !s.empty()) {
            // The limits for sectors (0 to 39) and blocks (0 to 255) are those of a 4K card,
            // whatever size says, since the size line may come later. makeCard() leaves out what a
            // smaller card does not have.
            const int sector = static_cast<int>(number(s, 0, 39, "sector"));
            const Bytes both = hex(value, 12, key);
            // The first six of the twelve bytes are key A, the last six key B: "010203040506
            // 0708090A0B0C" gives A = 01..06 and B = 07..0C.
            std::array<uint8_t, 6> a{}, b{};
            std::copy(both.begin(), both.begin() + 6, a.begin());
            std::copy(both.begin() + 6, both.end(), b.begin());
            c.sectorKeys[sector] = {a, b};
        } else if (auto s = suffix(key, "block."); !s.empty()) {
            const int block = static_cast<int>(number(s, 0, 255, "block"));
            c.blocks[block] = fixed<16>(value, key);
        } else if (auto s = suffix(key, "access-bits."); !s.empty()) {
            const int sector = static_cast<int>(number(s, 0, 39, "sector"));
            c.accessBits[sector] = fixed<4>(value, key);
        } else {
            fail("unknown m1 card setting " + key +
                 " (serial, size, sector-keys.N, block.N, access-bits.N)");
        }
    }

    void cpcSetting(CardSpec& c, const std::string& key, const std::string& value) {
        if (key == "root-key") {
            c.rootKey = fixed<16>(value, key);
            // rootKey has a default value and cannot show by itself whether a key was given.
            // finish() refuses a cpc card for which this flag is not set.
            c.hasRootKey = true;
        } else if (key == "identity") {
            c.identity = hex(value, 0, key);
            if (c.identity.size() > 30) fail("identity: at most 30 bytes");
        } else if (key == "class") {
            c.cardClass = static_cast<uint16_t>(number(value, 0, 65535, key));
        } else if (auto s = suffix(key, "file."); !s.empty()) {
            // setting() has lowered the whole key, so "file.EF02" is looked up here as "ef02".
            const auto id = CpcCard::fileByName(s);
            if (!id) fail("file." + s + ": one of " + CpcCard::fileNames());
            c.files[*id] = hex(value, 0, key);
        } else {
            fail("unknown cpc card setting " + key +
                 " (serial, root-key, identity, class, file.EFnn)");
        }
    }

    void cpuSetting(CardSpec& c, const std::string& key, const std::string& value) {
        if (key != "files") fail("unknown cpu card setting " + key + " (serial, files)");
        // The given list replaces the default of 3F00 alone, so a card that should keep 3F00 must
        // list it.
        c.cpuFiles.clear();
        const Bytes ids = hex(value, 0, key);
        if (ids.size() % 2 != 0) fail("files: two bytes per file identifier");
        for (size_t i = 0; i < ids.size(); i += 2) {
            // Two bytes make one identifier, high byte first: "3F00 DF01" becomes 3F 00 DF 01 and
            // then 0x3F00 and 0xDF01.
            c.cpuFiles.push_back(static_cast<uint16_t>(ids[i] << 8 | ids[i + 1]));
        }
    }

    void faultSetting(const std::string& key, const std::string& value) {
        FaultSpec& f = scenario_.faults;
        if (key == "return-code") {
            const Bytes parts = hex(value.substr(0, value.rfind(' ')), 2, "return-code CODE RC");
            const std::string times = trim(value.substr(value.rfind(' ') + 1));
            f.overrides.push_back(
                {parts[0], parts[1], static_cast<int>(number(times, 1, 1000000, "times"))});
        } else if (key == "drop-answers") {
            // CODE [TIMES]: one hex byte, then how many of its answers to drop (1).
            const std::string v = trim(value);
            const size_t gap = v.find(' ');
            const Bytes code = hex(v.substr(0, gap), 1, "drop-answers CODE");
            const std::string times = gap == std::string::npos ? "1" : trim(v.substr(gap + 1));
            f.drops.push_back({code[0], static_cast<int>(number(times, 1, 1000000, "times"))});
        } else if (key == "response-delay-ms") {
            f.responseDelayMs = static_cast<int>(number(value, 0, 60000, key));
        } else if (key == "silent") {
            f.silent = yesNo(value, key);
        } else if (key == "reset-after") {
            f.resetAfter = static_cast<int>(number(value, 1, 1000000, key));
        } else if (key == "silent-after") {
            f.silentAfter = static_cast<int>(number(value, 1, 1000000, key));
        } else {
            fail("unknown fault " + key +
                 " (return-code, drop-answers, response-delay-ms, silent, reset-after,"
                 " silent-after)");
        }
    }

    // The replay sections' settings are read by the replay script's own
    // reader (replay_script.h), which says what is wrong; this adds where.
    template <typename Step>
    void replaySection(Step&& step) {
        try {
            step();
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
    }

    // An exchange is checked as a whole when the next section starts or the
    // file ends; an error names the exchange's line.
    void closeExchange() {
        // Does nothing outside an exchange, so section() and finish() can call it without asking
        // first.
        if (section_ != Section::Exchange) return;
        try {
            replay_.endExchange();
        } catch (const std::invalid_argument& e) {
            throw ScenarioError(source_ + ":" + std::to_string(exchangeLine_) + ": " + e.what());
        }
    }

    void finish() {
        // No section line follows the last exchange in the file, so it is ended here, before the
        // script is taken.
        closeExchange();
        if (replay_.any()) {
            ReplayScript script = replay_.take();
            if (script.steps.empty()) {
                throw ScenarioError(source_ + ": a [replay] section without any [exchange]");
            }
            // A source named in the script is kept; otherwise the scenario file itself stands as
            // the origin of the replay.
            if (script.source.empty()) script.source = source_;
            scenario_.replay = std::move(script);
        }
        for (const auto& c : scenario_.cards) {
            if (c.type == CardSpec::Type::Cpc && !c.hasRootKey) {
                throw ScenarioError(source_ + ": card " + c.name + " (cpc) has no root-key");
            }
        }
        // insert() reports false for a number already in the set. PsamSpec starts with socket 2,
        // so two [psam] sections that both leave socket out collide here as well.
        std::set<int> sockets;
        for (const auto& p : scenario_.psams) {
            if (!sockets.insert(p.socket).second) {
                throw ScenarioError(source_ + ": two SAMs in socket " + std::to_string(p.socket));
            }
        }
        // Checked at the end so that [reader] may stand before the cards. The comparison is
        // case-sensitive, as card names keep their case.
        if (scenario_.field && *scenario_.field != "none") {
            bool found = false;
            for (const auto& c : scenario_.cards) found = found || c.name == *scenario_.field;
            if (!found) throw ScenarioError(source_ + ": field names no card: " + *scenario_.field);
        }
    }

    std::istream& in_;
    std::string source_;
    int line_ = 0;
    Section section_ = Section::None;
    bool typeSet_ = false;
    int exchangeLine_ = 0;
    ReplaySectionReader replay_;
    Scenario scenario_;
};

// Builds the card object for one spec. A missing serial falls back to the default of the card's
// class.
std::shared_ptr<Card> makeCard(const CardSpec& spec) {
    switch (spec.type) {
        case CardSpec::Type::M1: {
            auto card = std::make_shared<M1Card>(spec.large ? M1Card::Size::k4K : M1Card::Size::k1K,
                                                 spec.serial.value_or(M1Card::kDefaultSerial));
            for (const auto& [sector, keys] : spec.sectorKeys) {
                // Entries beyond the chosen size are passed over without an error: on a 1K card,
                // which has 16 sectors, keys for sector 20 have no effect.
                if (sector < card->sectorCount())
                    card->setSectorKeys(sector, keys.first, keys.second);
            }
            for (const auto& [block, data] : spec.blocks) {
                if (block < card->blockCount()) card->setBlock(block, data);
            }
            // Applied last because a block.N line can cover a sector's trailer, where the access
            // bits lie; this way the access-bits.N line decides.
            for (const auto& [sector, bits] : spec.accessBits) {
                if (sector < card->sectorCount()) card->setAccessBits(sector, bits);
            }
            return card;
        }
        case CardSpec::Type::Cpc: {
            auto card = std::make_shared<CpcCard>(spec.identity, spec.rootKey,
                                                  spec.serial.value_or(CpcCard::kDefaultSerial));
            // Without a class setting the card keeps the one it was constructed with.
            if (spec.cardClass) card->setCardClass(*spec.cardClass);
            for (const auto& [id, data] : spec.files) card->setFile(id, data);
            return card;
        }
        case CardSpec::Type::Cpu: {
            const std::set<uint16_t> files(spec.cpuFiles.begin(), spec.cpuFiles.end());
            return std::make_shared<ProcessorCard>(
                spec.serial.value_or(ProcessorCard::kDefaultSerial), files);
        }
    }
    // Every enumerator returns above, so this is reached only with a type value outside the enum.
    return nullptr;
}

}  // namespace

Scenario parseScenario(std::istream& in, const std::string& source) {
    return Parser(in, source).parse();
}

// The path doubles as the source name, so errors read "path:line: what".
Scenario loadScenario(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ScenarioError(path + ": cannot read the scenario file");
    return parseScenario(in, path);
}

// Works from its own copy of the scenario, so the caller's may go away. Each card is built once,
// in file order; card() and install() hand out these same objects, so a card taken out of the
// field and put back is still the same one.
World::World(const Scenario& scenario) : scenario_(scenario) {
    for (const auto& spec : scenario_.cards) cards_.emplace_back(spec.name, makeCard(spec));
}

void World::install(Simulator& sim) const {
    ReaderModel& model = sim.model();
    if (scenario_.version) model.setSoftwareVersion(*scenario_.version);
    if (scenario_.hardwareId) model.setHardwareId(*scenario_.hardwareId);
    if (scenario_.readerBaud) sim.setReaderBaud(*scenario_.readerBaud);
    for (const auto& p : scenario_.psams) {
        model.insertSam(p.socket - 1, std::make_shared<Psam>(p.startUpKey, p.rootKey));
    }
    model.removeCard();
    const std::string start =
        scenario_.field.value_or(cards_.empty() ? "none" : cards_.front().first);
    if (start != "none") model.insertCard(card(start));
    const FaultSpec& f = scenario_.faults;
    for (const auto& o : f.overrides) sim.overrideReturnCode(o.requestCode, o.returnCode, o.times);
    for (const auto& d : f.drops) sim.dropAnswers(d.requestCode, d.times);
    if (f.responseDelayMs > 0) sim.setResponseDelay(std::chrono::milliseconds(f.responseDelayMs));
    if (f.silent) sim.setSilent(true);
}

std::vector<std::string> World::cardNames() const {
    std::vector<std::string> out;
    for (const auto& c : cards_) out.push_back(c.first);
    return out;
}

// Names match exactly, case included; an unknown name, "none" among them, gives null.
std::shared_ptr<Card> World::card(const std::string& name) const {
    for (const auto& c : cards_) {
        if (c.first == name) return c.second;
    }
    return nullptr;
}

// Compares the objects and not their contents, so two cards with equal data are still told apart.
std::string World::nameOf(const std::shared_ptr<Card>& card) const {
    for (const auto& c : cards_) {
        if (c.second == card) return c.first;
    }
    return "";
}

std::optional<std::pair<Key16, Key16>> World::laneKeys() const {
    // The first SAM is the first [psam] section in the file, not the one with the lowest socket
    // number.
    if (scenario_.psams.empty()) return std::nullopt;
    return std::make_pair(scenario_.psams.front().startUpKey, scenario_.psams.front().rootKey);
}

}  // namespace tollrdr::sim::app

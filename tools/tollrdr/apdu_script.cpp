// APDU scripts (see apdu_script.h).
#include "apdu_script.h"

#include <cctype>

#include "session.h"
#include "text.h"

namespace tollrdr::tool {

// Turns APDU text and status-word lists into checked values and compares status words with them.
// parseApduScript cuts comments and trailing blanks off a line and hands the rest to apduProblem,
// which returns a reason instead of throwing, so that the caller can add where the text came from.
// SwExpectation::parse builds the patterns that matches later tries in turn; an empty pattern list
// accepts every status word.
std::optional<std::string> apduProblem(const std::string& text, std::string& hex) {
    hex.clear();
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::string("not a hex digit: '") + c + "'";
        }
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (hex.size() % 2 != 0) return std::string("an odd number of hex digits");
    const size_t bytes = hex.size() / 2;
    if (bytes < kMinApduBytes) {
        return "shorter than a command header (" + std::to_string(kMinApduBytes) + " bytes)";
    }
    if (bytes > kMaxApduBytes) {
        return "longer than " + std::to_string(kMaxApduBytes) + " bytes";
    }
    return std::nullopt;
}

std::vector<ScriptApdu> parseApduScript(std::istream& in, const std::string& name) {
    std::vector<ScriptApdu> out;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        // Skipped lines still advance number, so messages and ScriptApdu::line agree with what an
        // editor shows.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        ScriptApdu apdu;
        apdu.line = number;
        if (auto problem = apduProblem(line, apdu.hex)) {
            throw ToolError(name + ":" + std::to_string(number) + ": bad APDU, " + *problem);
        }
        out.push_back(apdu);
    }
    // getline stops the loop at the end of the input and on a read error alike; bad() tells them
    // apart, so a half-read script is not taken as whole.
    if (in.bad()) throw ToolError("cannot read the script " + name);
    if (out.empty()) throw ToolError("no APDU in the script " + name);
    return out;
}

SwExpectation SwExpectation::parse(const std::string& text) {
    SwExpectation e;
    if (text == "any") return e;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        std::string p =
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // An empty item has size 0 and fails here, so "9000," and "" are refused, while "61xx"
        // passes because it is already upper case.
        bool ok = p.size() == 4;
        for (char c : p) ok = ok && (std::isxdigit(static_cast<unsigned char>(c)) || c == 'X');
        if (!ok) {
            throw UsageError("bad --expect " + text +
                             " (status words of four hex digits, X for any digit, or any)");
        }
        e.patterns_.push_back(p);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    e.text_ = text;
    for (char& c : e.text_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return e;
}

bool SwExpectation::matches(const std::string& sw) const {
    if (patterns_.empty()) return true;
    for (const auto& p : patterns_) {
        bool same = sw.size() == p.size();
        // Pattern 61XX accepts 6110 but not 6210. Letters compare exactly, so sw must be in upper
        // case.
        for (size_t i = 0; same && i < p.size(); ++i) same = p[i] == 'X' || p[i] == sw[i];
        if (same) return true;
    }
    return false;
}

}  // namespace tollrdr::tool

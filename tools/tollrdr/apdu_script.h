// APDU scripts and status-word expectations for "tollrdr apdu".
//
// A script holds one APDU per line as hex digits, the bytes written
// together or apart ("00A4040007A0000000031010" or "00 A4 04 00 ..."); a #
// starts a comment that runs to the end of the line; blank lines are
// skipped. The whole script is read and checked before the first APDU is
// sent, so a bad line further down sends nothing.
//
// Threads: pure functions.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace tollrdr::tool {

// The APDUs the library can carry: a command header at least, and at most
// the 2048 bytes of its command buffer.
inline constexpr size_t kMinApduBytes = 4;
inline constexpr size_t kMaxApduBytes = 2048;

struct ScriptApdu {
    int line = 0;     // 1-based line of the script (0: from the command line)
    std::string hex;  // upper case, no spaces
};

// Why an APDU text cannot be sent, or nullopt; `hex` gets its normal form.
std::optional<std::string> apduProblem(const std::string& text, std::string& hex);

// Reads a script; throws ToolError "NAME:LINE: reason" for a bad line.
std::vector<ScriptApdu> parseApduScript(std::istream& in, const std::string& name);

// The status words a script expects: a comma-separated list of four hex
// digits each, X standing for any digit ("9000,61XX"); "any" expects every
// status word.
class SwExpectation {
public:
    // Throws UsageError for a bad list.
    static SwExpectation parse(const std::string& text);
    static SwExpectation any() { return SwExpectation(); }

    bool matches(const std::string& sw) const;
    const std::string& text() const { return text_; }

private:
    std::vector<std::string> patterns_;  // empty: any
    std::string text_ = "any";
};

}  // namespace tollrdr::tool

// The table of meanings (see meanings.h).
#include "tollrdr_sim/meanings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tollrdr::sim::meanings {
namespace {

// Lookups scan the rows from the top and return at the first match, so the order of rows matters
// wherever two of them fit the same code.
struct Row {
    std::string_view kind;
    std::string_view code;
    std::string_view requests;  // hex request codes, comma-separated, or *
    std::string_view meaning;
};

constexpr Row kRows[] = {
#include "meanings_rows.inc"
};

// A negative requestCode means no particular request and matches only rows marked *.
bool forRequest(std::string_view requests, int requestCode) {
    if (requests == "*") return true;
    if (requestCode < 0) return false;
    // For "41,42" the first pass takes "41" and moves to 3, the second takes "42" and moves to 6,
    // past the size of 5, which ends the loop.
    for (size_t at = 0; at <= requests.size();) {
        const size_t comma = std::min(requests.find(',', at), requests.size());
        const std::string item(requests.substr(at, comma - at));
        if (std::strtol(item.c_str(), nullptr, 16) == requestCode) return true;
        at = comma + 1;
    }
    return false;
}

// The code is compared as decimal text, so 10 matches a row spelled "10" but not "0A" or "010". No
// match gives an empty string.
std::string numbered(std::string_view kind, int code, int requestCode) {
    const std::string text = std::to_string(code);
    for (const Row& r : kRows) {
        if (r.kind == kind && r.code == text && forRequest(r.requests, requestCode)) {
            return std::string(r.meaning);
        }
    }
    return "";
}

}  // namespace

std::string interfaceCode(int code) { return numbered("interface", code, -1); }

std::string linkCode(int code) { return numbered("link", code, -1); }

std::string readerCode(int requestCode, int code) {
    return numbered("reader", code, requestCode);
}

// The reverse lookup: in "call" rows the code column is a hex request code and the meaning is the
// call's exact name. An unknown call gives -1, which readerCode matches only against * rows.
int requestOfCall(const std::string& call) {
    for (const Row& r : kRows) {
        if (r.kind == "call" && r.meaning == call) {
            return static_cast<int>(std::strtol(std::string(r.code).c_str(), nullptr, 16));
        }
    }
    return -1;
}

// An X in a row's code accepts any digit there, so a row "63CX" fits 0x63C2 and collects "2".
// Other positions must match upper-case hex, and a wildcard row hides a more exact one below it.
std::string statusWord(uint16_t sw) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(sw));
    for (const Row& r : kRows) {
        if (r.kind != "status" || r.code.size() != 4) continue;
        std::string wild;  // the digits the X positions stand for
        bool match = true;
        for (size_t i = 0; i < 4 && match; ++i) {
            if (r.code[i] == 'X') {
                wild += hex[i];
            } else {
                match = r.code[i] == hex[i];
            }
        }
        if (!match) continue;
        std::string meaning(r.meaning);
        // "(X tries left)", "(XX is the right one)": the digits themselves.
        if (!wild.empty()) {
            const std::string token(wild.size(), 'X');
            for (size_t at = meaning.find(token); at != std::string::npos;
                 at = meaning.find(token, at + 1)) {
                // The token must stand alone, so an X inside a word stays as it is. Only the first
                // such token is replaced.
                const bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(meaning[at - 1]));
                const size_t end = at + token.size();
                const bool after =
                    end == meaning.size() || !std::isalnum(static_cast<unsigned char>(meaning[end]));
                if (before && after) {
                    meaning.replace(at, token.size(), wild);
                    break;
                }
            }
        }
        return meaning;
    }
    return "";
}

}  // namespace tollrdr::sim::meanings

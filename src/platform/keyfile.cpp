// Finding the CPC key file and reading one value from its text (see
// keyfile.h); the same on every platform.
//
// The text is parsed here rather than by an INI library or the profile
// functions, since those keep copies of it that cannot be wiped. The form is
// the usual INI one: "[section]" lines, "name = value" lines, comment lines
// beginning with ';' or '#', white space around names and values ignored,
// CR LF or LF line ends, an optional UTF-8 byte order mark.
#include "platform/keyfile.h"

#include <cstring>

namespace os {
namespace {

struct TSpan {
    const char* p = nullptr;
    size_t n = 0;
};

bool lIsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

TSpan lTrim(const char* p, size_t n) {
    while (n > 0 && lIsBlank(*p)) ++p, --n;
    while (n > 0 && lIsBlank(p[n - 1])) --n;
    return {p, n};
}

bool lSameName(TSpan a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.n != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a.p[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

void lCopyValue(TSpan from, char* value, size_t valueSize) {
    const size_t n = from.n < valueSize - 1 ? from.n : valueSize - 1;
    if (n > 0) std::memcpy(value, from.p, n);
    value[n] = '\0';
}

// The value of `key` in `section` of an INI text, copied into `value`.
// False with a reason when the text is ambiguous.
bool keyFileTextValue(const char* text, size_t len, const char* section, const char* key,
                      char* value, size_t valueSize, std::string& reason) {
    if (valueSize == 0) return true;
    value[0] = '\0';
    size_t at = 0;
    if (len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) at = 3;
    bool inSection = false;
    bool found = false;
    TSpan got;
    while (at < len) {
        const char* lineEnd = static_cast<const char*>(std::memchr(text + at, '\n', len - at));
        const size_t lineLen = lineEnd ? static_cast<size_t>(lineEnd - (text + at)) : len - at;
        const TSpan line = lTrim(text + at, lineLen);
        at += lineLen + 1;
        if (line.n == 0 || line.p[0] == ';' || line.p[0] == '#') continue;
        if (line.p[0] == '[') {
            const char* close = static_cast<const char*>(std::memchr(line.p, ']', line.n));
            const size_t nameLen = close ? static_cast<size_t>(close - line.p) - 1 : line.n - 1;
            inSection = lSameName(lTrim(line.p + 1, nameLen), section);
            continue;
        }
        if (!inSection) continue;
        const char* eq = static_cast<const char*>(std::memchr(line.p, '=', line.n));
        if (eq == nullptr) continue;
        const size_t nameLen = static_cast<size_t>(eq - line.p);
        if (!lSameName(lTrim(line.p, nameLen), key)) continue;
        if (found) {
            reason = std::string(key) + " is given more than once in section " + section;
            return false;
        }
        found = true;
        got = lTrim(eq + 1, line.n - nameLen - 1);
    }
    if (found) lCopyValue(got, value, valueSize);
    return true;
}

}  // namespace

std::string keyFileSearchText(const char* fileName) {
    std::string text;
    for (const std::string& dir : keyFileDirectories()) {
        text += (text.empty() ? "" : ", ") + absoluteFilePath(dir + fileName);
    }
    return text.empty() ? std::string("nowhere") : text;
}

KeyFileOutcome readKeyFileValue(const char* fileName, const char* section, const char* key,
                                char* value, size_t valueSize) {
    KeyFileOutcome outcome;
    if (valueSize == 0) return outcome;
    value[0] = '\0';
    for (const std::string& dir : keyFileDirectories()) {
        TSecretBytes text;
        outcome = readPrivateFile(dir + fileName, text);
        // Like the configuration file: the first copy this process may read.
        if (outcome.status == KeyFileStatus::Missing) continue;
        if (outcome.status == KeyFileStatus::Found &&
            !keyFileTextValue(text.bytes.data(), text.bytes.size(), section, key, value, valueSize,
                              outcome.reason)) {
            outcome.status = KeyFileStatus::Refused;
        }
        if (outcome.status == KeyFileStatus::Refused) value[0] = '\0';
        return outcome;
    }
    return KeyFileOutcome{};
}

KeyFileOutcome refusedFile(const std::string& path, const std::string& reason) {
    KeyFileOutcome outcome;
    outcome.path = path;
    outcome.status = KeyFileStatus::Refused;
    outcome.reason = reason;
    return outcome;
}

KeyFileOutcome readCheckedFile(const std::string& path, const std::string& refusal,
                               TSecretBytes& text, const std::function<bool()>& readWhole) {
    if (!refusal.empty()) return refusedFile(path, refusal);
    if (!readWhole()) {
        SecureWipe(text.bytes.data(), text.bytes.size());
        text.bytes.clear();
        return refusedFile(path, "cannot be read");
    }
    KeyFileOutcome outcome;
    outcome.path = path;
    outcome.status = KeyFileStatus::Found;
    return outcome;
}

}  // namespace os

// The name of a network port (see net_url.h).
#include "net_url.h"

#include <cctype>

namespace {

constexpr char kSchemeEnd[] = "://";
constexpr char kRawScheme[] = "socket";
constexpr char kRfc2217Scheme[] = "rfc2217";
constexpr long kHighestPort = 65535;

bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool IsNetUrl(const std::string& text) {
    const size_t at = text.find(kSchemeEnd);
    if (at == std::string::npos || at == 0) return false;
    for (size_t i = 0; i < at; ++i) {
        if (!IsSchemeChar(text[i])) return false;
    }
    return std::isalpha(static_cast<unsigned char>(text[0])) != 0;
}

bool ParseNetUrl(const std::string& text, NetUrl& url, size_t& end, std::string& reason) {
    if (!IsNetUrl(text)) {
        reason = "not a network port URL (socket://host:port or rfc2217://host:port)";
        return false;
    }
    const size_t schemeEnd = text.find(kSchemeEnd);
    const std::string scheme = Lower(text.substr(0, schemeEnd));
    if (scheme == kRawScheme) {
        url.rfc2217 = false;
    } else if (scheme == kRfc2217Scheme) {
        url.rfc2217 = true;
    } else {
        reason = "unknown scheme \"" + scheme + "://\" (socket:// or rfc2217://)";
        return false;
    }
    size_t at = schemeEnd + sizeof kSchemeEnd - 1;
    if (at < text.size() && text[at] == '[') {
        const size_t close = text.find(']', at);
        if (close == std::string::npos) {
            reason = "an IPv6 address without its closing bracket";
            return false;
        }
        url.host = text.substr(at + 1, close - at - 1);
        at = close + 1;
    } else {
        const size_t stop = text.find_first_of(":/?@", at);
        url.host = text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
        at = stop == std::string::npos ? text.size() : stop;
    }
    if (url.host.empty()) {
        reason = "no host after \"" + scheme + "://\"";
        return false;
    }
    if (at >= text.size() || text[at] != ':') {
        if (at < text.size() && (text[at] == '/' || text[at] == '?' || text[at] == '@')) {
            reason = "paths, options and user names are not supported (host:port only)";
        } else {
            reason = "no port number after the host";
        }
        return false;
    }
    ++at;
    size_t digits = at;
    long number = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0 &&
           number <= kHighestPort) {
        number = number * 10 + (text[digits] - '0');
        ++digits;
    }
    if (digits == at || number < 1 || number > kHighestPort) {
        reason = "the port number must be 1 to 65535";
        return false;
    }
    if (digits < text.size() && text[digits] != ':') {
        reason = text[digits] == '/' || text[digits] == '?'
                     ? "paths and options are not supported (host:port only)"
                     : "the port number must be 1 to 65535";
        return false;
    }
    url.port = std::to_string(number);
    end = digits;
    return true;
}

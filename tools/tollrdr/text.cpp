// Text helpers of the tollrdr tool (see text.h).
#include "text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "tollrdr_sim/record_codes.h"
#include "tollrdr_sim/record_text.h"

namespace tollrdr::tool {

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool isHexText(const std::string& text, size_t digits) {
    if (digits > 0 && text.size() != digits) return false;
    if (text.empty()) return false;
    for (char c : text) {
        if (nibble(c) < 0) return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> parseHex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        if (nibble(c) < 0) return std::nullopt;
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return out;
}

std::optional<long> parseNumber(const std::string& text, long min, long max) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) return std::nullopt;
    return v;
}

std::string codeMeaning(int code) {
    switch (code) {
        case 0:
            return "success";
        case -1:
            return "no card";
        case -2:
            return "opening the card failed";
        case -3:
            return "closing the card failed";
        case -100:
            return "device does not respond";
        case -1000:
            return "bad argument or handle not open";
        case -1001:
            return "device occupied: another program holds the port";
        case -1002:
            return "device open failed";
        case -1003:
            return "red LED setting wrong";
        case -1004:
            return "green LED setting wrong";
        case -1005:
            return "blue LED setting wrong";
        case -2000:
            return "other error";
        default:
            return "reserved";
    }
}

const char* cardTypeName(int type) {
    switch (type) {
        case 0:
            return "processor card without either card file";
        case 1:
            return "M1 card";
        case 2:
            return "pass card (CPC)";
        case 3:
            return "processor card of the first kind";
        case 4:
            return "processor card of the second kind";
        case 6:
            return "M1 card (reader answered 199)";
        default:
            return "card";
    }
}

int requestCodeOfCall(const std::string& call) {
    namespace rq = sim::request;
    static const std::map<std::string, int> kCodes = {
        {"JT_OpenReader", rq::kOpenReader},      {"JT_ReaderVersion", rq::kReaderInfo},
        {"JT_LEDDisplay", rq::kWriteControl},    {"JT_AudioControl", rq::kWriteBlinkControl},
        {"JT_CloseReader", rq::kCloseReader},    {"JT_OpenCard", rq::kOpenCardM1},
        {"JT_CloseCard", rq::kCloseCard},        {"JT_ResetRF", rq::kResetRf},
        {"JT_SelectRWUnit", rq::kSelectUnit},    {"JT_SetScanRWUnits", rq::kScanUnits},
        {"JT_ReadBlock", rq::kReadBlock},        {"JT_WriteBlock", rq::kWriteBlock},
        {"JT_CPUCommand", rq::kLongExchangePro}, {"JT_SamCommand", rq::kExchangeSam},
        {"JT_SamReset", rq::kSamReset},
    };
    auto it = kCodes.find(call);
    return it == kCodes.end() ? -1 : it->second;
}

namespace {

// The simulated reader's documented refusals (its README table and the
// card models' headers) that the library's own texts do not name.
std::string simulatedReaderMeaning(int requestCode, int code) {
    namespace rq = sim::request;
    const bool block = requestCode == rq::kReadBlock || requestCode == rq::kWriteBlock;
    const bool sam = requestCode == rq::kExchangeSam || requestCode == rq::kSamReset;
    const bool cardRequest = block || requestCode == rq::kLongExchangePro ||
                             requestCode == rq::kExchangePro || requestCode == rq::kReadCardFile ||
                             requestCode == rq::kWriteCardFile;
    // The simulated M1 card's refusals (tollrdr_sim/m1_card.h, whose card
    // model the Windows build has not).
    struct M1Card {
        enum : uint8_t {
            kBadKeyType = 1,
            kAuthFailed = 4,
            kRetryable = 6,
            kNoSuchBlock = 7,
            kAccessDenied = 8
        };
    };
    if (block) {
        switch (code) {
            case M1Card::kAuthFailed:
                return "authentication failed: the key does not match the sector's";
            case M1Card::kNoSuchBlock:
                return "no such block on this card";
            case M1Card::kAccessDenied:
                return "refused by the sector's access bits";
            case M1Card::kBadKeyType:
                return "a key type the reader does not know";
            case M1Card::kRetryable:
                return "the card asked for a retry at every attempt";
            default:
                break;
        }
    }
    if (cardRequest && code == sim::rc::kNoCard) return "no card in the field";
    if (sam && code == sim::rc::kNoSam) return "no SAM in that socket";
    if (code == sim::rc::kBadLength) return "a record whose length the reader does not accept";
    return "";
}

}  // namespace

std::string rawCodeMeaning(int code, int requestCode) {
    if (code == 252) return "no response from the reader in time";
    if (code == 253) return "link to the reader not connected";
    if (code == -1000) return "handle not open";
    if (code <= 0 || code >= 256) return codeMeaning(code);
    std::string meaning = simulatedReaderMeaning(requestCode, code);
    if (meaning.empty() && requestCode >= 0) {
        meaning =
            sim::returnCodeText(static_cast<uint8_t>(requestCode), static_cast<uint8_t>(code));
        if (meaning == "failure") meaning.clear();
    }
    if (meaning.empty() && code == sim::rc::kNotOpen) meaning = "the reader is not open";
    return meaning.empty() ? "the reader's return code" : "the reader's return code: " + meaning;
}

}  // namespace tollrdr::tool

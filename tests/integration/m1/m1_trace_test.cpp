// Sector keys in the trace file at level 2: the "Send" lines of the block
// requests show "** " for every wire byte of the key field, stuffing bytes
// included, and no line of the file carries the key in any form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "m1_lane.h"

namespace tollrdr::itest {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kDle = 0x10;

// The frames in the raw bytes the reader received, each from STX to ETX as
// on the wire (stuffing kept).
std::vector<Bytes> framesOnWire(const Bytes& raw) {
    std::vector<Bytes> frames;
    std::optional<Bytes> frame;
    for (size_t i = 0; i < raw.size(); ++i) {
        const uint8_t b = raw[i];
        if (!frame) {
            if (b == kStx) frame = Bytes{b};
            continue;
        }
        frame->push_back(b);
        if (b == kDle && i + 1 < raw.size()) {
            frame->push_back(raw[++i]);
        } else if (b == kEtx) {
            frames.push_back(*frame);
            frame.reset();
        }
    }
    return frames;
}

// Wire index ranges [first, end) of each unstuffed value of a frame between
// STX and ETX: LEN, CTRL, then the payload.
std::vector<std::pair<size_t, size_t>> valueSpans(const Bytes& frame) {
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t i = 1; i + 1 < frame.size();) {
        const size_t first = i;
        if (frame[i] == kDle) ++i;
        spans.emplace_back(first, ++i);
    }
    return spans;
}

uint8_t valueAt(const Bytes& frame, const std::pair<size_t, size_t>& span) {
    return frame[span.second - 1];
}

// The "Send" line a block request frame must have: the frame's tokens with
// the wire bytes of values 4..9 (payload bytes 2..7, the key) shown as "** ".
// nullopt for every other frame.
std::optional<std::string> maskedSendLine(const Bytes& frame) {
    const auto spans = valueSpans(frame);
    if (spans.size() < 12) return std::nullopt;
    const uint8_t code = valueAt(frame, spans[2]);
    if (code != 0x91 && code != 0x92) return std::nullopt;
    const size_t keyFrom = spans[4].first;
    const size_t keyTo = spans[9].second;
    char head[16];
    std::snprintf(head, sizeof head, "Send(%02d):", static_cast<int>(frame.size()));
    std::string line = head;
    for (size_t i = 0; i < frame.size(); ++i) {
        char token[8];
        if (i >= keyFrom && i < keyTo) {
            std::snprintf(token, sizeof token, "** ");
        } else if (i == 0) {
            std::snprintf(token, sizeof token, "<STX> ");
        } else if (frame[i] == kDle) {
            std::snprintf(token, sizeof token, "<DLE> ");
        } else if (i + 1 == frame.size()) {
            std::snprintf(token, sizeof token, "<ETX>");
        } else {
            std::snprintf(token, sizeof token, "%02X ", frame[i]);
        }
        line += token;
    }
    return line;
}

// The byte values a frame line shows, unstuffed; a "**" token breaks the
// sequence (it stands for no value).
std::vector<int> valuesShown(const std::string& message) {
    std::vector<int> tokens;
    const size_t colon = message.find("):");
    if (message.rfind("Send(", 0) != 0 && message.rfind("Recv(", 0) != 0) return tokens;
    std::istringstream in(message.substr(colon + 2));
    std::string token;
    while (in >> token) {
        if (token == "<STX>") {
            tokens.push_back(kStx);
        } else if (token == "<ETX>") {
            tokens.push_back(kEtx);
        } else if (token == "<DLE>") {
            tokens.push_back(kDle);
        } else if (token.size() == 2 && std::isxdigit(static_cast<unsigned char>(token[0])) &&
                   std::isxdigit(static_cast<unsigned char>(token[1]))) {
            tokens.push_back(std::stoi(token, nullptr, 16));
        } else {
            tokens.push_back(-1);
        }
    }
    std::vector<int> values;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == kDle && i + 1 < tokens.size()) ++i;
        values.push_back(tokens[i]);
    }
    return values;
}

bool containsKey(const std::vector<int>& values, const M1Card::Key& key) {
    return std::search(values.begin(), values.end(), key.begin(), key.end()) != values.end();
}

std::string withoutSpaces(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct TraceRow {
    const char* name;
    M1Card::Key key;
    size_t keyWireBytes;  // the key field on the wire, stuffing included
};
// Failure messages name a row instead of dumping its bytes.
void PrintTo(const TraceRow& row, std::ostream* os) { *os << row.name; }

class M1TraceTest : public M1LaneTest, public ::testing::WithParamInterface<TraceRow> {};

TEST_P(M1TraceTest, KeyNeverReachesTheTraceFile) {
    const TraceRow& row = GetParam();
    startLane("", 2);
    card().setSectorKeys(1, row.key, row.key);
    card().setAccessBits(1, kKeyBUsable);
    card().answerRetryable(1);  // a repeated request is masked too
    ASSERT_EQ(loadKey(0, 1, lower(hexText(row.key))), 0);
    ASSERT_EQ(loadKey(1, 1, hexText(row.key)), 0);
    EXPECT_EQ(read(0, 4).rc, 0);
    EXPECT_EQ(write(1, 5, M1Card::Block{0x02, 0x03, 0x10}), 0);
    EXPECT_EQ(lane().records().size(), 3u);

    // Every block request frame the reader received has its masked line.
    std::vector<std::string> expected;
    for (const Bytes& frame : framesOnWire(lane().sim().bytesReceived())) {
        if (auto line = maskedSendLine(frame)) expected.push_back(*line);
    }
    ASSERT_EQ(expected.size(), 3u);
    for (const std::string& line : expected) {
        EXPECT_EQ(std::count(line.begin(), line.end(), '*'),
                  2 * static_cast<long>(row.keyWireBytes))
            << line;
        EXPECT_TRUE(lane().waitForTrace(line)) << "missing: " << line;
    }
    EXPECT_EQ(lane()->JT_CloseReader(handle()), 0);

    // Nowhere in the file: not as frame values, not as hex text in any case.
    const std::vector<std::string> messages = lane().traceMessages();
    ASSERT_FALSE(messages.empty());
    std::string file;
    for (const std::string& message : messages) {
        EXPECT_FALSE(containsKey(valuesShown(message), row.key)) << message;
        file += message + "\n";
    }
    const std::string flat = lower(withoutSpaces(file));
    EXPECT_EQ(flat.find(lower(hexText(row.key))), std::string::npos);
    const std::string loadLine = "Handle " + std::to_string(handle()) + " : LoadKey 0, 1 12";
    EXPECT_NE(std::find(messages.begin(), messages.end(), loadLine), messages.end());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, M1TraceTest,
    ::testing::Values(TraceRow{"PlainBytes", {0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69}, 6},
                      TraceRow{"SomeStuffed", {0xA5, 0x02, 0x5A, 0x03, 0xC3, 0x10}, 9},
                      TraceRow{"AllDle", {0x10, 0x10, 0x10, 0x10, 0x10, 0x10}, 12},
                      TraceRow{"StxAndEtx", {0x02, 0x03, 0x03, 0x02, 0x02, 0x02}, 12},
                      TraceRow{"Transport", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tollrdr::itest

// Trace lines written as the library writes them, for the trace reader's
// and the replay script's tests: time-stamped event lines and Send/Recv
// frame lines of encoded frames (the simulator's codec), with the key field
// of block requests hidden as "**".
//
// TraceFile writes such a trace into a file of the test's own.
//
// Threads: used by one test at a time.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tollrdr_sim/frame_codec.h"

namespace tollrdr::sim::testing {

class TraceText {
public:
    // The day of the lines ("24/12/26") and the time of the next line, in
    // milliseconds after midnight.
    explicit TraceText(std::string day = "24/12/26", long long ms = 36000000)
        : day_(std::move(day)), ms_(ms) {}

    TraceText& at(long long ms) {
        ms_ = ms;
        return *this;
    }
    TraceText& later(long long ms) {
        ms_ += ms;
        return *this;
    }
    TraceText& day(const std::string& day) {
        day_ = day;
        return *this;
    }

    TraceText& message(const std::string& text) {
        text_ += stamp() + " " + text + "\r\n";
        return *this;
    }
    TraceText& opened() { return message("Logfile:trace.log Opened For Trace"); }
    TraceText& closed() { return message("Trace To File is OFF"); }
    TraceText& call(int handle, const std::string& what) {
        return message("Handle " + std::to_string(handle) + " : " + what);
    }

    // A frame line of the lane (Send) or of the reader (Recv).
    TraceText& send(uint8_t control, const std::vector<uint8_t>& payload = {}) {
        return frame(true, control, payload);
    }
    TraceText& recv(uint8_t control, const std::vector<uint8_t>& payload = {}) {
        return frame(false, control, payload);
    }
    // The link's handshake as the lane starts it, and a connection lost.
    TraceText& handshake() { return send(0xC0).recv(0xC1).send(0x41); }

    const std::string& text() const { return text_; }
    // Lines written so far.
    size_t lines() const {
        size_t n = 0;
        for (char c : text_) n += c == '\n';
        return n;
    }

private:
    std::string stamp() const {
        char s[32];
        const long long t = ms_;
        std::snprintf(s, sizeof s, "%s %02lld:%02lld:%02lld.%03lld", day_.c_str(), t / 3600000,
                      t / 60000 % 60, t / 1000 % 60, t % 1000);
        return s;
    }

    TraceText& frame(bool sent, uint8_t control, const std::vector<uint8_t>& payload) {
        const std::vector<uint8_t> wire = encodeFrame(control, payload);
        // The key field of a block request: record bytes 2..7, each wire
        // byte hidden (stuffing included), as the library hides them.
        const bool keyed = sent && (control & 0xC0) == 0 && !payload.empty() &&
                           (payload[0] == 0x91 || payload[0] == 0x92);
        std::string line = std::string(sent ? "Send(" : "Recv(") + (wire.size() < 10 ? "0" : "") +
                           std::to_string(wire.size()) + "):";
        size_t value = 0;  // value bytes of LEN, CTRL, DATA, CHS seen so far
        bool escaped = false;
        for (size_t i = 0; i < wire.size(); ++i) {
            const uint8_t b = wire[i];
            const bool stuffing = !escaped && b == kDle && i > 0 && i + 1 < wire.size();
            // Record byte k is value byte k + 2 (after LEN and CTRL).
            const size_t recordByte = value >= 2 ? value - 2 : 99;
            const bool hide =
                keyed && i > 0 && i + 1 < wire.size() && recordByte >= 2 && recordByte <= 7;
            if (hide) {
                line += "** ";
            } else if (i == 0 && b == kStx) {
                line += "<STX> ";
            } else if (b == kDle) {
                line += "<DLE> ";
            } else if (i + 1 == wire.size() && b == kEtx) {
                line += "<ETX>";
            } else {
                char t[4];
                std::snprintf(t, sizeof t, "%02X ", b);
                line += t;
            }
            if (i > 0 && i + 1 < wire.size()) {
                if (stuffing) {
                    escaped = true;
                } else {
                    escaped = false;
                    ++value;
                }
            }
        }
        return message(line);
    }

    std::string day_;
    long long ms_;
    std::string text_;
};

// A trace file of the test's own, removed at the end.
class TraceFile {
public:
    explicit TraceFile(const std::string& text) {
        char dir[] = "/tmp/tollrdr-tracefile-XXXXXX";
        if (::mkdtemp(dir) != nullptr) dir_ = dir;
        path_ = dir_ + "/field.log";
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TraceFile() { std::filesystem::remove_all(dir_); }
    const std::string& path() const { return path_; }
    void append(const std::string& text) const {
        std::ofstream(path_, std::ios::binary | std::ios::app) << text;
    }

private:
    std::string dir_, path_;
};

}  // namespace tollrdr::sim::testing

// The network port's pure parts: its URL as a port name, and the telnet
// layer of RFC 2217 (escaping, the decoder, the client's answers to the
// server's negotiation and what it reads from the server's answers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kmtppp/net_url.h"
#include "kmtppp/telnet_codec.h"

namespace {

using Bytes = std::vector<BYTE>;
using namespace telnet;

// ---- URLs ----

struct UrlRow {
    const char* text;
    bool ok;
    bool rfc2217;
    const char* host;
    const char* port;
    size_t end;          // where the URL ends in the text
    const char* reason;  // a word of the reason when refused
};

const UrlRow kUrlRows[] = {
    {"rfc2217://ds-lane7.local:4001", true, true, "ds-lane7.local", "4001", 29, ""},
    {"socket://127.0.0.1:4002:115200", true, false, "127.0.0.1", "4002", 23, ""},
    {"RFC2217://h:1", true, true, "h", "1", 13, ""},
    {"rfc2217://[::1]:65535:AUTO,N,8,1", true, true, "::1", "65535", 21, ""},
    {"tcp://h:1", false, false, "", "", 0, "scheme"},
    {"socket://h", false, false, "", "", 0, "port number"},
    {"socket://:4001", false, false, "", "", 0, "no host"},
    {"socket://h:0", false, false, "", "", 0, "1 to 65535"},
    {"socket://h:65536", false, false, "", "", 0, "1 to 65535"},
    {"socket://h:99999999999999999999", false, false, "", "", 0, "1 to 65535"},
    {"socket://h:4001x", false, false, "", "", 0, "1 to 65535"},
    {"rfc2217://h:4001?ign_set_control", false, false, "", "", 0, "options"},
    {"rfc2217://h/path:4001", false, false, "", "", 0, "not supported"},
    {"rfc2217://[::1:4001", false, false, "", "", 0, "bracket"},
    {"ttyUSB0:115200", false, false, "", "", 0, "not a network port"},
};

TEST(NetUrl, ParsesWhatAPortCanUseAndSaysWhyNot) {
    for (const UrlRow& row : kUrlRows) {
        NetUrl url;
        size_t end = 0;
        std::string reason;
        ASSERT_EQ(ParseNetUrl(row.text, url, end, reason), row.ok) << row.text << ": " << reason;
        if (row.ok) {
            EXPECT_EQ(url.rfc2217, row.rfc2217) << row.text;
            EXPECT_EQ(url.host, row.host) << row.text;
            EXPECT_EQ(url.port, row.port) << row.text;
            EXPECT_EQ(end, row.end) << row.text;
        } else {
            EXPECT_NE(reason.find(row.reason), std::string::npos) << row.text << ": " << reason;
        }
    }
}

TEST(NetUrl, OnlyASchemeMakesANetworkPort) {
    EXPECT_TRUE(IsNetUrl("socket://h:1"));
    EXPECT_TRUE(IsNetUrl("tcp://h:1"));  // a network port the open then refuses
    for (const char* name : {"ttyUSB0", "pts/3", "../dev/ttyS0", "://h:1", "a b://h:1", ""}) {
        EXPECT_FALSE(IsNetUrl(name)) << name;
    }
}

// ---- Telnet ----

// Feeds `in` in pieces of `chunk` bytes; returns the data and collects the
// replies.
Bytes Feed(TelnetSession& session, const Bytes& in, size_t chunk, Bytes& replies) {
    Bytes data;
    for (size_t at = 0; at < in.size(); at += chunk) {
        const size_t n = std::min(chunk, in.size() - at);
        Bytes out(n);
        out.resize(session.Receive(in.data() + at, n, out.data(), replies));
        data.insert(data.end(), out.begin(), out.end());
    }
    return data;
}

TEST(Telnet, DataBytesSurviveEscapingWhole) {
    // Every byte value, the IAC, CR and NUL runs a frame may hold, in every
    // split across reads.
    Bytes data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<BYTE>(i));
    for (BYTE b : {0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0xFF, 0x00}) data.push_back(b);
    Bytes wire;
    AppendEscaped(data.data(), data.size(), wire);
    EXPECT_EQ(wire.size(), data.size() + 4);  // three IAC bytes more, each doubled
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, wire.size()}) {
        TelnetSession session;
        Bytes replies;
        EXPECT_EQ(Feed(session, wire, chunk, replies), data) << "chunk " << chunk;
        EXPECT_TRUE(replies.empty());
    }
}

TEST(Telnet, TheStartAndTheLineSettingsAreRfc2217sBytes) {
    TelnetSession session;
    Bytes out;
    session.AppendStart(out);
    EXPECT_EQ(out, (Bytes{kIac, kWill, 0, kIac, kDo, 0, kIac, kWill, 44}));
    out.clear();
    session.AppendLineSettings(115200, out);
    const Bytes expected{kIac, kSb,  44,  1,    0x00, 0x01, 0xC2, 0x00, kIac, kSe,  // 115200
                         kIac, kSb,  44,  2,    8,    kIac, kSe,  kIac, kSb,  44,  3,
                         1,    kIac, kSe, kIac, kSb,  44,   4,    1,    kIac, kSe,  // 8N1
                         kIac, kSb,  44,  5,    1,    kIac, kSe,   // no flow control
                         kIac, kSb,  44,  12,   3,    kIac, kSe};  // purge both
    EXPECT_EQ(out, expected);
    // A speed with a 0xFF byte is escaped inside the subnegotiation.
    out.clear();
    AppendSetBaudRate(0x0001FFFF, out);
    EXPECT_EQ(out, (Bytes{kIac, kSb, 44, 1, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, kIac, kSe}));
}

struct NegotiationRow {
    const char* name;
    Bytes server;
    Bytes reply;
};

TEST(Telnet, AnswersTheServerOnceAndRefusesWhatItDoesNotUse) {
    const NegotiationRow rows[] = {
        {"AgreementsAskedForNeedNoAnswer", {kIac, kDo, 0, kIac, kWill, 0, kIac, kDo, 44}, {}},
        {"EchoRefused", {kIac, kWill, 1}, {kIac, kDont, 1}},
        {"SuppressGoAheadAgreedOnce",
         {kIac, kWill, 3, kIac, kDo, 3, kIac, kWill, 3, kIac, kDo, 3},
         {kIac, kDo, 3, kIac, kWill, 3}},
        {"OtherOptionsRefused",
         {kIac, kDo, 24, kIac, kWill, 31},
         {kIac, kWont, 24, kIac, kDont, 31}},
        {"RefusalsOfRefusedOptionsNeedNoAnswer", {kIac, kWont, 1, kIac, kDont, 24}, {}},
    };
    for (const NegotiationRow& row : rows) {
        TelnetSession session;
        Bytes replies;
        EXPECT_TRUE(Feed(session, row.server, 1, replies).empty()) << row.name;
        EXPECT_EQ(replies, row.reply) << row.name;
    }
}

TEST(Telnet, ReadsTheServersAnswersBetweenDataBytes) {
    TelnetSession session;
    EXPECT_EQ(session.comPort(), TelnetSession::ComPort::Unanswered);
    // What a server sends after the start: its options, a notification, the
    // speed it set, the other answers, with data around them.
    const Bytes server{kIac, kWill, 0,    kIac, kDo,  0,    kIac, kDo,  44,   'a',
                       kIac, kSb,   44,   107,  0x30, kIac, kSe,  'b',  kIac, kSb,
                       44,   101,   0x00, 0x00, 0xE1, 0x00, kIac, kSe,  kIac, kIac,
                       kIac, kSb,   44,   102,  8,    kIac, kSe,  kIac, 241,  'c'};
    Bytes replies;
    EXPECT_EQ(Feed(session, server, 5, replies), (Bytes{'a', 'b', 0xFF, 'c'}));
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(session.comPort(), TelnetSession::ComPort::Accepted);
    EXPECT_TRUE(session.serverSendsBinary());
    EXPECT_TRUE(session.serverTakesBinary());
    EXPECT_EQ(session.acceptedBaud(), 57600u);
    EXPECT_EQ(session.baudAnswers(), 1);
    EXPECT_EQ(session.notifications(), 1);

    TelnetSession refused;
    Feed(refused, Bytes{kIac, kDont, 44}, 1, replies);
    EXPECT_EQ(refused.comPort(), TelnetSession::ComPort::Refused);
}

TEST(Telnet, ABrokenSubnegotiationEndsWithoutEatingTheData) {
    TelnetSession session;
    Bytes replies;
    // IAC SB cut by IAC WILL ECHO: the subnegotiation ends there and the
    // command is answered; a subnegotiation longer than any answer is
    // consumed whole.
    Bytes server{kIac, kSb, 44, 101, 1, kIac, kWill, 1, 'x'};
    server.insert(server.end(), {kIac, kSb, 44, 120});
    server.insert(server.end(), 300, 'S');
    server.insert(server.end(), {kIac, kSe, 'y'});
    EXPECT_EQ(Feed(session, server, 4, replies), (Bytes{'x', 'y'}));
    EXPECT_EQ(replies, (Bytes{kIac, kDont, 1}));
    EXPECT_EQ(session.baudAnswers(), 0);
}

}  // namespace

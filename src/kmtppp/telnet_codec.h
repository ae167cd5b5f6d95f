// The telnet layer of a network port that speaks RFC 2217 (COM port
// control over telnet): the byte stream's decoder and encoder, and the
// client's side of the option negotiation.
//
// What the client asks for: BINARY in both directions (so no CR or NUL is
// ever added or removed) and the COM-PORT-OPTION; it agrees to SUPPRESS-GO-
// AHEAD (which changes nothing on the line) and refuses every other option.
// Data bytes 0xFF travel doubled (IAC IAC) in both directions, inside
// subnegotiations too.
//
// Pure code: no I/O, no clock. One TelnetSession belongs to one connection
// and is used by one thread at a time (the network port's owner of the
// moment: the opening thread, then the receive thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../incl/ctypes.h"

namespace telnet {

constexpr BYTE kIac = 255;
constexpr BYTE kDont = 254;
constexpr BYTE kDo = 253;
constexpr BYTE kWont = 252;
constexpr BYTE kWill = 251;
constexpr BYTE kSb = 250;
constexpr BYTE kSe = 240;

constexpr BYTE kOptBinary = 0;
constexpr BYTE kOptSuppressGoAhead = 3;
constexpr BYTE kOptComPort = 44;

// RFC 2217 commands, client to server; the server's answer to command c is
// c + kServerOffset.
enum ComPortCommand : BYTE {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
constexpr BYTE kServerOffset = 100;

// The values this library sends: 8 data bits, no parity, one stop bit, no
// flow control, and a purge of both directions' buffers.
constexpr BYTE kDataSize8 = 8;
constexpr BYTE kParityNone = 1;
constexpr BYTE kStopSize1 = 1;
constexpr BYTE kControlNoFlow = 1;
constexpr BYTE kPurgeBoth = 3;

// Appends data bytes to `out` with every 0xFF doubled.
void AppendEscaped(const BYTE* data, size_t count, std::vector<BYTE>& out);

// IAC <command> <option>.
void AppendNegotiation(BYTE command, BYTE option, std::vector<BYTE>& out);

// IAC SB COM-PORT-OPTION <command> <value, escaped> IAC SE.
void AppendComPortCommand(BYTE command, const BYTE* value, size_t count, std::vector<BYTE>& out);

// SET-BAUDRATE with the speed in bits per second, most significant byte
// first.
void AppendSetBaudRate(uint32_t bitsPerSecond, std::vector<BYTE>& out);

// The client's side of one connection: what it sends first, how it answers
// the server, and what the server said so far.
class TelnetSession {
public:
    // What the server said about the COM port option.
    enum class ComPort { Unanswered, Accepted, Refused };

    // The negotiation that opens the connection: WILL and DO BINARY, WILL
    // COM-PORT-OPTION.
    void AppendStart(std::vector<BYTE>& out);
    // The line settings: speed, 8 data bits, no parity, one stop bit, no
    // flow control, then a purge of the server's buffers.
    void AppendLineSettings(uint32_t bitsPerSecond, std::vector<BYTE>& out);

    // Decodes received bytes: the data bytes are written to `data` (room
    // for `count` bytes is enough: data never grows) and their number
    // returned; answers the server's negotiation asks for are appended to
    // `replies`, to be sent back as they are.
    size_t Receive(const BYTE* in, size_t count, BYTE* data, std::vector<BYTE>& replies);

    ComPort comPort() const { return comPort_; }
    // The speed the server reported for the line (its answer to
    // SET-BAUDRATE), 0 until it did.
    uint32_t acceptedBaud() const { return acceptedBaud_; }
    // How many answers to SET-BAUDRATE arrived so far.
    int baudAnswers() const { return baudAnswers_; }
    // Whether the server agreed to binary data in each direction.
    bool serverSendsBinary() const { return remoteBinary_; }
    bool serverTakesBinary() const { return localBinary_; }
    // The server asked the client to hold its data (RFC 2217's flow
    // control suspend), until it resumes.
    bool suspended() const { return suspended_; }
    // Server notifications received so far (line and modem state).
    int notifications() const { return notifications_; }

private:
    enum class State { Data, Iac, Command, Sub, SubIac };

    void OnNegotiation(BYTE command, BYTE option, std::vector<BYTE>& replies);
    void OnSubnegotiation();

    State state_ = State::Data;
    BYTE command_ = 0;
    // A subnegotiation's bytes (unescaped); longer ones than any RFC 2217
    // answer are kept cut (the signature text) and still end at IAC SE.
    static constexpr size_t kSubLimit = 64;
    BYTE sub_[kSubLimit] = {};
    size_t subLength_ = 0;

    // Options each side has agreed to; what the client asked for already
    // (asked twice would loop with a server that answers every request).
    bool localBinary_ = false;   // the client sends binary (server said DO)
    bool remoteBinary_ = false;  // the server sends binary (server said WILL)
    bool localSga_ = false;
    bool remoteSga_ = false;
    ComPort comPort_ = ComPort::Unanswered;
    uint32_t acceptedBaud_ = 0;
    int baudAnswers_ = 0;
    bool suspended_ = false;
    int notifications_ = 0;
};

}  // namespace telnet

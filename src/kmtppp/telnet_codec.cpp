// The telnet layer of an RFC 2217 network port (see telnet_codec.h).
#include "telnet_codec.h"

namespace telnet {

// Adds to the end of `out` and never clears it, so several commands can be built up in one buffer.
// The bytes 01 FF 02 go out as 01 FF FF 02.
void AppendEscaped(const BYTE* data, size_t count, std::vector<BYTE>& out) {
    for (size_t i = 0; i < count; ++i) {
        out.push_back(data[i]);
        if (data[i] == kIac) out.push_back(kIac);
    }
}

void AppendNegotiation(BYTE command, BYTE option, std::vector<BYTE>& out) {
    out.push_back(kIac);
    out.push_back(command);
    out.push_back(option);
}

// Only the value goes through AppendEscaped. The IAC bytes that frame the command must stay
// single, since a doubled one would be read as a data byte and the subnegotiation would never end.
void AppendComPortCommand(BYTE command, const BYTE* value, size_t count, std::vector<BYTE>& out) {
    out.push_back(kIac);
    out.push_back(kSb);
    out.push_back(kOptComPort);
    out.push_back(command);
    AppendEscaped(value, count, out);
    out.push_back(kIac);
    out.push_back(kSe);
}

// 115200 is 0x0001C200 and gives the value bytes 00 01 C2 00. A speed with an FF byte in it takes
// more than four bytes on the wire, because the value is escaped afterwards.
void AppendSetBaudRate(uint32_t bitsPerSecond, std::vector<BYTE>& out) {
    const BYTE value[4] = {static_cast<BYTE>(bitsPerSecond >> 24),
                           static_cast<BYTE>(bitsPerSecond >> 16),
                           static_cast<BYTE>(bitsPerSecond >> 8), static_cast<BYTE>(bitsPerSecond)};
    AppendComPortCommand(kSetBaudRate, value, sizeof value, out);
}

// Changes no flag of the session: the requests count as agreed only once the server's DO or WILL
// reaches OnNegotiation.
void TelnetSession::AppendStart(std::vector<BYTE>& out) {
    AppendNegotiation(kWill, kOptBinary, out);
    AppendNegotiation(kDo, kOptBinary, out);
    AppendNegotiation(kWill, kOptComPort, out);
}

void TelnetSession::AppendLineSettings(uint32_t bitsPerSecond, std::vector<BYTE>& out) {
    AppendSetBaudRate(bitsPerSecond, out);
    const BYTE dataSize = kDataSize8, parity = kParityNone, stopSize = kStopSize1,
               control = kControlNoFlow, purge = kPurgeBoth;
    AppendComPortCommand(kSetDataSize, &dataSize, 1, out);
    AppendComPortCommand(kSetParity, &parity, 1, out);
    AppendComPortCommand(kSetStopSize, &stopSize, 1, out);
    AppendComPortCommand(kSetControl, &control, 1, out);
    AppendComPortCommand(kPurgeData, &purge, 1, out);
}

// The decoder's position lives in state_, command_ and sub_, so a command may be split anywhere
// between two calls. Each input byte yields at most one data byte, which keeps n within count.
size_t TelnetSession::Receive(const BYTE* in, size_t count, BYTE* data,
                              std::vector<BYTE>& replies) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const BYTE b = in[i];
        switch (state_) {
            case State::Data:
                if (b == kIac) {
                    state_ = State::Iac;
                } else {
                    data[n++] = b;
                }
                break;
            case State::Iac:
                if (b == kIac) {
                    data[n++] = kIac;  // a doubled IAC is one data byte
                    state_ = State::Data;
                } else if (b >= kWill) {
                    command_ = b;  // WILL, WONT, DO, DONT: the option follows
                    state_ = State::Command;
                } else if (b == kSb) {
                    subLength_ = 0;
                    state_ = State::Sub;
                } else {
                    state_ = State::Data;  // NOP, GA, BRK and the like: nothing to do
                }
                break;
            // The option is taken as it comes, with no IAC check: in this state even 255 is an
            // option number.
            case State::Command:
                OnNegotiation(command_, b, replies);
                state_ = State::Data;
                break;
            case State::Sub:
                if (b == kIac) {
                    state_ = State::SubIac;
                } else if (subLength_ < kSubLimit) {
                    sub_[subLength_++] = b;
                }
                break;
            case State::SubIac:
                if (b == kIac) {
                    // A doubled IAC is stored as one value byte, under the same limit as the plain
                    // bytes.
                    if (subLength_ < kSubLimit) sub_[subLength_++] = kIac;
                    state_ = State::Sub;
                } else if (b == kSe) {
                    OnSubnegotiation();
                    state_ = State::Data;
                } else {
                    // IAC and a command inside a subnegotiation: a broken
                    // one; it ends here and the command counts as a command.
                    state_ = State::Iac;
                    // Steps back so that the loop reads this byte again in state Iac. After IAC SB
                    // 44 101 IAC WILL 0 the unfinished answer is dropped and WILL 0 is negotiated
                    // as usual. At i == 0 the unsigned index wraps and the loop's ++i brings it
                    // back to 0.
                    --i;
                }
                break;
        }
    }
    return n;
}

// DO and DONT concern what the client sends (the local flags), WILL and WONT what the server sends
// (the remote flags).
void TelnetSession::OnNegotiation(BYTE command, BYTE option, std::vector<BYTE>& replies) {
    // Answer only a change of state, never an agreement already reached
    // (RFC 854's rule against negotiation loops). The start asked for
    // BINARY both ways and the COM port option, so the server's agreement
    // to those needs no answer.
    switch (command) {
        case kDo:
            if (option == kOptBinary) {
                localBinary_ = true;
            } else if (option == kOptComPort) {
                comPort_ = ComPort::Accepted;
            } else if (option == kOptSuppressGoAhead) {
                // The client never offered this option, so the first DO needs a WILL. The flag
                // keeps a second DO from being answered again.
                if (!localSga_) AppendNegotiation(kWill, option, replies);
                localSga_ = true;
            } else {
                // No state is kept for refused options, so each repeated DO gets another WONT.
                AppendNegotiation(kWont, option, replies);
            }
            break;
        case kDont:
            if (option == kOptBinary) {
                localBinary_ = false;
            } else if (option == kOptComPort) {
                comPort_ = ComPort::Refused;
            } else if (option == kOptSuppressGoAhead && localSga_) {
                // Confirmed only when the option was on; a DONT for something already off gets no
                // answer.
                localSga_ = false;
                AppendNegotiation(kWont, option, replies);
            }
            break;
        case kWill:
            if (option == kOptBinary) {
                remoteBinary_ = true;
            } else if (option == kOptSuppressGoAhead) {
                if (!remoteSga_) AppendNegotiation(kDo, option, replies);
                remoteSga_ = true;
            } else {
                AppendNegotiation(kDont, option, replies);  // ECHO and the rest
            }
            break;
        case kWont:
            if (option == kOptBinary) {
                remoteBinary_ = false;
            } else if (option == kOptSuppressGoAhead && remoteSga_) {
                remoteSga_ = false;
                AppendNegotiation(kDont, option, replies);
            }
            break;
        default:
            break;
    }
}

void TelnetSession::OnSubnegotiation() {
    // The option and command bytes must both be there before sub_[1] is read; the value after them
    // may be empty.
    if (subLength_ < 2 || sub_[0] != kOptComPort) return;
    const BYTE* value = sub_ + 2;
    const size_t length = subLength_ - 2;
    switch (sub_[1]) {
        case kSetBaudRate + kServerOffset:
            if (length >= 4) {
                // The casts come before the shifts because a BYTE promotes to int, where a high
                // bit shifted by 24 would not fit. The value 00 00 25 80 gives 9600; a value
                // shorter than four bytes leaves the last speed and the count as they were.
                acceptedBaud_ = static_cast<uint32_t>(value[0]) << 24 |
                                static_cast<uint32_t>(value[1]) << 16 |
                                static_cast<uint32_t>(value[2]) << 8 | value[3];
                // Counted even when the speed is unchanged, so a caller can tell a new answer from
                // an old one.
                ++baudAnswers_;
            }
            break;
        case kFlowControlSuspend + kServerOffset:
            // Only recorded here: Receive goes on decoding, and whoever sends has to look at
            // suspended().
            suspended_ = true;
            break;
        case kFlowControlResume + kServerOffset:
            suspended_ = false;
            break;
        case kNotifyLineState + kServerOffset:
        case kNotifyModemState + kServerOffset:
            ++notifications_;
            break;
        default:
            break;  // the answers to the other settings and the purge
    }
}

}  // namespace telnet

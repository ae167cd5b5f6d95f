// The API fuzzers' lane (see api_driver.h) and the operations both
// variants export.
#include "api_driver.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Vlink.h"
#include "fake_link.h"
#include "tollrdr.h"
#include "variant.h"
#include "work_dir.h"

namespace tollrdr::fuzz {
namespace {

constexpr uint8_t kChainMarker = 0xBC;
constexpr size_t kChainBody = 251;
constexpr size_t kMaxBody = 252;
constexpr int kMaxOperations = 48;
constexpr size_t kReplyTextSize = TOLLRDR_REPLY_TEXT_SIZE;
constexpr int kMaxCommandText = 4200;            // a little past what the buffer takes

// The configuration: tracing at frame level (formatted, written nowhere),
// a scan group, an RF reset policy, a SAM mapping and, for the CPC
// variant, a list of line speeds.
constexpr char kConfig[] =
    "[COMMS]\nCOM1=ttyFUZZ:AUTO,N,8,1\nCOM2=ttyFUZZ:115200\n"
    "[BAUDS]\nAUTO=115200,57600,9600\n"
    "[LOGGING]\nLogToFileOn=YES\nLogFileName=/dev/null\nLogLevel=2\n"
    "[RWUnit]\nSCAN=1,2\n"
    "[ADDVALUES]\nRESETRFONCLOSE=1\nM1READBLKRETRY=3\nM1WRITEBLKRETRY=3\nCPCSAM=2\n"
    "[SAM_MAPPING]\n1=2\n";
// The simulator's test keys, never a real lane's.
constexpr char kKeys[] =
    "[KEYS]\nSTARTUPKEY=00112233445566778899AABBCCDDEEFF\n"
    "ROOTKEY=0123456789ABCDEFFEDCBA9876543210\n";

// Answers requests from the input (see api_driver.h); while `scripted` is
// set, every request simply succeeds.
class InputReader {
public:
    explicit InputReader(ByteStream& in) : in_(in) {}

    bool scripted = false;

    Answer answer(const Bytes& request) {
        Answer a;
        const uint8_t code = request[0];
        if (scripted) {
            a.packets.push_back(Bytes{code, 0x00});
            return a;
        }
        if (in_.empty()) return lost(code);
        const uint8_t header = in_.byte();
        switch (header & 3) {
            case 1:
                for (int i = 0; i <= (header >> 2); ++i) {
                    Bytes part(1 + kChainBody, in_.byte());
                    part[0] = kChainMarker;
                    a.packets.push_back(part);
                }
                break;
            case 2: {
                uint8_t first = in_.byte();
                if (first == code || first == kChainMarker) first ^= 0x01;
                a.packets.push_back(Bytes{first, in_.byte()});
                break;
            }
            case 3:
                return lost(code);
            default:
                break;
        }
        a.packets.push_back(record(code));
        return a;
    }

private:
    Bytes record(uint8_t code) {
        Bytes r{code, in_.byte()};
        const Bytes body = in_.bytes(in_.byte() % (kMaxBody + 1));
        r.insert(r.end(), body.begin(), body.end());
        return r;
    }

    // A response too short to use, then no link.
    static Answer lost(uint8_t code) {
        Answer a;
        a.packets.push_back(Bytes{code});
        a.disconnect = true;
        return a;
    }

    ByteStream& in_;
};

std::vector<char> buffer(size_t size) { return std::vector<char>(size == 0 ? 1 : size, '\x55'); }

void opReaderVersion(int h, ByteStream& in) {
    const int n1 = 1 + in.byte() % 40;
    const int n2 = 1 + in.byte() % 16;
    std::vector<char> id = buffer(n1);
    std::vector<char> version = buffer(n2);
    if (JT_ReaderVersion(h, id.data(), n1, version.data(), n2) == 0) {
        checkTerminated(id.data(), id.size());
        checkTerminated(version.data(), version.size());
    }
}

void opGetStatus(int h, ByteStream&) {
    int status = 1;
    if (JT_GetStatus(h, &status) != 0) std::abort();
}

void opResetRF(int h, ByteStream&) { JT_ResetRF(h); }
void opSelectUnit(int h, ByteStream& in) { JT_SelectRWUnit(h, in.byte()); }
void opScanUnits(int h, ByteStream& in) { JT_SetScanRWUnits(h, in.byte()); }

void opLeds(int h, ByteStream& in) {
    const uint8_t r = in.byte(), g = in.byte(), b = in.byte();
    JT_LEDDisplay(h, r, g, b);
}

void opOpenCard(int h, ByteStream&) {
    int place = 0;
    std::vector<char> serial = buffer(9);  // 8 hex characters and the NUL
    const int type = JT_OpenCard(h, &place, serial.data());
    if (type >= 0 && std::strlen(serial.data()) != 8) std::abort();
}

void opCloseCard(int h, ByteStream&) { JT_CloseCard(h); }

// Checks an APDU reply text: hex digits, an even count, terminated where
// the length says.
void checkReplyText(const std::vector<unsigned char>& reply, int len) {
    if (len < 0 || len % 2 != 0 || static_cast<size_t>(len) >= reply.size()) std::abort();
    if (reply[static_cast<size_t>(len)] != '\0') std::abort();
    for (int i = 0; i < len; ++i) {
        const unsigned char c = reply[static_cast<size_t>(i)];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) std::abort();
    }
}

// An APDU text: mostly real hex, any length up to a little past the limit.
std::vector<char> commandText(ByteStream& in) {
    const size_t len = in.u16() % (kMaxCommandText + 1);
    std::vector<char> text(len + 1, '\0');
    const Bytes head = in.bytes(len < 16 ? len : 16);
    for (size_t i = 0; i < len; ++i) {
        text[i] = i < head.size() ? static_cast<char>(head[i]) : "0123456789ABCDEF"[i % 16];
    }
    return text;
}

void opApdu(int h, ByteStream& in, bool toSam) {
    const int socket = in.byte() % 6;
    std::vector<char> command = commandText(in);
    std::vector<unsigned char> reply(kReplyTextSize, 0x55);
    int replyLen = -1;
    const int len = static_cast<int>(command.size() - 1);
    const int rc = toSam ? JT_SamCommand(h, socket, command.data(), len, reply.data(), &replyLen)
                         : JT_CPUCommand(h, command.data(), len, reply.data(), &replyLen);
    (void)rc;  // whatever the result, the reply text is well formed
    checkReplyText(reply, replyLen);
}

void opCpuCommand(int h, ByteStream& in) { opApdu(h, in, false); }
void opSamCommand(int h, ByteStream& in) { opApdu(h, in, true); }

void opSamReset(int h, ByteStream& in) {
    const int socket = static_cast<int8_t>(in.byte());
    JT_SamReset(h, socket, in.byte());
}

void opStatusMsg(int, ByteStream& in) {
    const int code = in.i32();
    const int n = static_cast<int8_t>(in.byte());
    std::vector<char> text = buffer(n > 0 ? static_cast<size_t>(n) : 1);
    if (JT_GetStatusMsg(code, text.data(), n) != 0) std::abort();
    if (n > 0) checkTerminated(text.data(), static_cast<size_t>(n));
}

void opLastError(int h, ByteStream&) { JT_GetLastError(h); }

void opVersion(int, ByteStream& in) {
    const int n = 1 + in.byte() % 32;
    std::vector<char> text = buffer(static_cast<size_t>(n));
    JT_GetVersion(text.data(), n);
    checkTerminated(text.data(), text.size());
}

const std::vector<Operation>& commonOperations() {
    static const std::vector<Operation> ops = {
        {"JT_ReaderVersion", opReaderVersion},
        {"JT_GetStatus", opGetStatus},
        {"JT_ResetRF", opResetRF},
        {"JT_SelectRWUnit", opSelectUnit},
        {"JT_SetScanRWUnits", opScanUnits},
        {"JT_LEDDisplay", opLeds},
        {"JT_OpenCard", opOpenCard},
        {"JT_CloseCard", opCloseCard},
        {"JT_CPUCommand", opCpuCommand},
        {"JT_SamCommand", opSamCommand},
        {"JT_SamReset", opSamReset},
        {"JT_GetStatusMsg", opStatusMsg},
        {"JT_GetLastError", opLastError},
        {"JT_GetVersion", opVersion},
    };
    return ops;
}

}  // namespace

void checkTerminated(const char* text, size_t size) {
    if (strnlen(text, size) >= size) std::abort();
}

std::vector<char> textArgument(ByteStream& in, size_t maxLen) {
    const size_t len = in.byte() % (maxLen + 1);
    std::vector<char> text(len + 1, '\0');
    const Bytes bytes = in.bytes(len);
    for (size_t i = 0; i < len; ++i) {
        // No NUL inside: the caller's text is a C string of this length.
        const char c = i < bytes.size() ? static_cast<char>(bytes[i]) : 'F';
        text[i] = c == '\0' ? '0' : c;
    }
    return text;
}

int pickHandle(int open, ByteStream& in) {
    const uint8_t pick = in.byte();
    if (pick < 240) return open;
    static const int kOthers[] = {0, -1, 2, 3, 99, 1 << 30};
    return kOthers[pick % 6];
}

void setUpLane() {
    enterFreshDirectory();
    writeFile("tolvcomm.ini", kConfig, 0644);
    // No card-tuning file: re-reading it at every reader open keeps growing
    // its parsed store (see docs/reliability.md), which would make the leak
    // checker run after every input. The file has a fuzzer of its own.
    writeFile("cpckeys.ini", kKeys, 0600);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::abort();
    VlinkSet::SetDllPath(cwd, nullptr);
}

void runSession(const uint8_t* data, size_t size, const std::vector<Operation>& variantOps) {
    ByteStream in(data, size);
    InputReader reader(in);
    setAnswerer([&reader](const Bytes& request) { return reader.answer(request); });

    char port[] = "COM1";
    const int h = JT_OpenReader(0, port);
    if (h > 0) {
        // Every session starts from the same unit and scan mask.
        reader.scripted = true;
        JT_SelectRWUnit(h, 0);
        JT_SetScanRWUnits(h, 0);
        reader.scripted = false;

        const std::vector<Operation>& common = commonOperations();
        const size_t count = common.size() + variantOps.size();
        for (int n = 0; n < kMaxOperations && !in.empty(); ++n) {
            const size_t pick = in.byte() % count;
            const int handle = pickHandle(h, in);
            const Operation& op =
                pick < common.size() ? common[pick] : variantOps[pick - common.size()];
            op.call(handle, in);
        }
        JT_CloseReader(h);
    }
    drainDeliveries();
    setAnswerer(nullptr);
    // Nothing is left open for the next session.
    if (JT_GetLastError(h > 0 ? h : 1) != -1000) std::abort();
}

}  // namespace tollrdr::fuzz

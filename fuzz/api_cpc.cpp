// Fuzzes every export of the CPC variant (see api_driver.h): the common
// functions, the card-file requests, the pass-card files and the
// authentications, with the reader's, card's and PSAM's answers from the
// input. Output buffers are exactly as large as each function may write.
#include <cstdlib>
#include <cstring>

#include "api_driver.h"
#include "tollrdr.h"

namespace tollrdr::fuzz {
namespace {

// Bytes per block, used to size the data buffer of the card-file requests.
constexpr int kBlockLen = 16;
constexpr int kMaxFileBytes = 600;  // past the 512-byte files, across several reads

// Size 0 still gives one byte, so data() has real storage behind it and even an empty request
// passes a usable pointer.
std::vector<unsigned char> bytesBuffer(size_t size) {
    return std::vector<unsigned char>(size == 0 ? 1 : size, 0x55);
}

// Shared body of the four card-file operations. All arguments are taken before the call, because
// the reader's answers come from the same stream while the call runs. Return codes are ignored: a
// refused request is as valid an outcome as a served one.
void opFile(int h, ByteStream& in, bool write, bool raw) {
    const int id = in.u16();
    const int position = in.byte();
    const int count = in.byte() % 20;  // past the 15 blocks one request moves
    std::vector<unsigned char> data = bytesBuffer(static_cast<size_t>(count) * kBlockLen);
    // The raw calls take the file id as two bytes, low byte first: id 0x0015 becomes 15 00.
    unsigned char maid[2] = {static_cast<unsigned char>(id & 0xFF),
                             static_cast<unsigned char>(id >> 8)};
    unsigned char countOut = 0;
    if (!raw) {
        write ? JT_WriteFile(h, id, 0, position, count, data.data())
              : JT_ReadFile(h, id, 0, position, count, data.data());
    } else if (write) {
        WriteCardFile(h, 0, maid, position, data.data(), count, &countOut);
    } else {
        ReadCardFile(h, 0, maid, position, count, &countOut, data.data());
    }
}

void opReadFile(int h, ByteStream& in) { opFile(h, in, false, false); }
void opWriteFile(int h, ByteStream& in) { opFile(h, in, true, false); }
void opReadCardFile(int h, ByteStream& in) { opFile(h, in, false, true); }
void opWriteCardFile(int h, ByteStream& in) { opFile(h, in, true, true); }

void opSelectMF(int h, ByteStream&) { SelectMF(h); }
void opSelectDF(int h, ByteStream&) { SelectDF(h); }

void opReadMf(int h, ByteStream&) {
    // Each field has a heap block of its own, so a write past one field cannot land unnoticed in
    // the next.
    std::vector<unsigned char> issuer = bytesBuffer(8), app = bytesBuffer(8), b16 = bytesBuffer(1),
                               b17 = bytesBuffer(4), b21 = bytesBuffer(4), s0 = bytesBuffer(1),
                               s1 = bytesBuffer(1);
    read_cpc_mf(h, issuer.data(), app.data(), b16.data(), b17.data(), b21.data(), s0.data(),
                s1.data());
}

void opSwitchRs(int h, ByteStream& in) { cpc_switchrs(h, in.i32()); }

using ReadFn = int (*)(int, int, unsigned char*, int);
using WriteFn = int (*)(int, int, const unsigned char*, int);
// Must keep the same file order as kWrites and the same length, since one index selects from
// either table.
constexpr ReadFn kReads[] = {read_cpc_exfile, read_cpc_tracefile, read_cpc_ef03, read_cpc_feeinfo};
constexpr WriteFn kWrites[] = {write_cpc_exfile, write_cpc_tracefile, write_cpc_ef03,
                               write_cpc_feeinfo};

void opPassCardFile(int h, ByteStream& in, bool write) {
    // The modulus has to match the number of entries in kReads and kWrites.
    const uint8_t which = in.byte() % 4;
    const int offset = static_cast<int16_t>(in.u16());
    // The remainder keeps the sign of the dividend, so lengths run from -600 to 600: 1000 gives
    // 399, 601 gives 0 and 0xFFFF gives -1.
    const int length = static_cast<int16_t>(in.u16()) % (kMaxFileBytes + 1);
    // Zero and negative lengths get the one-byte buffer, while the call still receives the length
    // as drawn.
    std::vector<unsigned char> buf = bytesBuffer(length > 0 ? static_cast<size_t>(length) : 0);
    if (write) {
        kWrites[which](h, offset, buf.data(), length);
    } else {
        kReads[which](h, offset, buf.data(), length);
    }
}

void opReadPassFile(int h, ByteStream& in) { opPassCardFile(h, in, false); }
void opWritePassFile(int h, ByteStream& in) { opPassCardFile(h, in, true); }

void opClear(int h, ByteStream&) { set_cpc_clear(h); }
void opPsamStartUp(int h, ByteStream&) { psamStartUp(h); }
void opExtendAuth(int h, ByteStream&) { card_extend_auth(h); }
void opExtendAuth2(int h, ByteStream&) { card_extend_auth2(h); }

// runSession numbers these after the 14 common operations and picks by a byte modulo 28, so bytes
// 14 and 42 both select JT_ReadFile. Adding, removing or reordering entries changes what saved
// inputs do.
const std::vector<Operation> kOperations = {
    {"JT_ReadFile", opReadFile},
    {"JT_WriteFile", opWriteFile},
    {"ReadCardFile", opReadCardFile},
    {"WriteCardFile", opWriteCardFile},
    {"SelectMF", opSelectMF},
    {"SelectDF", opSelectDF},
    {"read_cpc_mf", opReadMf},
    {"cpc_switchrs", opSwitchRs},
    {"read_cpc_<file>", opReadPassFile},
    {"write_cpc_<file>", opWritePassFile},
    {"set_cpc_clear", opClear},
    {"psamStartUp", opPsamStartUp},
    {"card_extend_auth", opExtendAuth},
    {"card_extend_auth2", opExtendAuth2},
};

}  // namespace
}  // namespace tollrdr::fuzz

// Runs once, before the first input: the sessions open COM1 through the configuration loaded here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tollrdr::fuzz::setUpLane();
    return 0;
}

// Failures show as an abort or a sanitizer report, not through the return value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tollrdr::fuzz::runSession(data, size, tollrdr::fuzz::kOperations);
    return 0;
}

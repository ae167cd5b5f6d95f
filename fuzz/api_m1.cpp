// Fuzzes every export of the M1 variant (see api_driver.h): the common
// functions and the block functions, with the reader's answers from the
// input.
#include <cstdlib>
#include <cstring>

#include "api_driver.h"
#include "tollrdr.h"

namespace tollrdr::fuzz {
namespace {

void opLoadKey(int h, ByteStream& in) {
    const int type = in.byte() & 1;
    const int sector = static_cast<int8_t>(in.byte());
    std::vector<char> key = textArgument(in, 14);
    JT_LoadKey(h, type, sector, key.data());
}

void opReadBlock(int h, ByteStream& in) {
    const int type = in.byte() & 1;
    const int block = static_cast<int16_t>(in.u16());
    std::vector<char> data(33, '\x55');  // 32 hex characters and the NUL
    if (JT_ReadBlock(h, type, block, data.data()) == 0 && std::strlen(data.data()) != 32) {
        std::abort();
    }
}

void opWriteBlock(int h, ByteStream& in) {
    const int type = in.byte() & 1;
    const int block = static_cast<int16_t>(in.u16());
    std::vector<char> data = textArgument(in, 34);
    JT_WriteBlock(h, type, block, data.data());
}

const std::vector<Operation> kOperations = {
    {"JT_LoadKey", opLoadKey},
    {"JT_ReadBlock", opReadBlock},
    {"JT_WriteBlock", opWriteBlock},
};

}  // namespace
}  // namespace tollrdr::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tollrdr::fuzz::setUpLane();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tollrdr::fuzz::runSession(data, size, tollrdr::fuzz::kOperations);
    return 0;
}

// strict_caller - a C++ lane program that passes its texts as string
// literals and its data as const bytes, the way C++ code written for a
// strict compiler does. It is built with -pedantic-errors (MinGW: the same
// flags; MSVC's /permissive- refuses the same things), so a header that
// asked for a writable char* where the library only reads would fail the
// build.
//
//   strict_caller [PORT]   opens the reader on PORT (default "COM1"), sends
//                          one APDU, writes a block or a file, closes.
// Exit status: 0 when the reader could be opened and closed.
#include <cstdio>

#include "tollrdr.h"

int main(int argc, char** argv) {
    const char* const port = argc > 1 ? argv[1] : "COM1";
    JT_SetInitPPS(0, "11");
    JT_SetInitTimeOut(0, "3000");
    const int handle = JT_OpenReader(0, port);
    if (handle <= 0) {
        std::printf("JT_OpenReader(%s): %d\n", port, handle);
        return 1;
    }
    unsigned char reply[600] = {};
    int replyLength = 0;
    int place = 0;
    char serial[9] = {};
    std::printf("JT_OpenCard: %d\n", JT_OpenCard(handle, &place, serial));
    std::printf("JT_CPUCommand: %d\n", JT_CPUCommand(handle, "0084000008", 10, reply, &replyLength));
    std::printf("JT_SamCommand: %d\n",
                JT_SamCommand(handle, 1, "00A4000002DF01", 14, reply, &replyLength));
#if defined(STRICT_CALLER_CPC)
    static const unsigned char data[4] = {0x01, 0x02, 0x03, 0x04};
    std::printf("write_cpc_exfile: %d\n", write_cpc_exfile(handle, 0, data, sizeof data));
#else
    std::printf("JT_LoadKey: %d\n", JT_LoadKey(handle, 0, 1, "FFFFFFFFFFFF"));
    std::printf("JT_WriteBlock: %d\n",
                JT_WriteBlock(handle, 0, 4, "00112233445566778899AABBCCDDEEFF"));
#endif
    JT_CloseCard(handle);
    return JT_CloseReader(handle) == TOLLRDR_OK ? 0 : 1;
}

// The lane the API fuzzers drive: the real registry and API units of one
// variant over the fake engine (fake_link.h), with the reader's every
// response record taken from the fuzzer's input.
//
// One input is one reader session: JT_OpenReader (its opening sequence
// answered from the input), then operations chosen by the input, each with
// its arguments and, for every request it sends, the reader's answer, and
// last JT_CloseReader. Caller buffers are heap blocks of exactly the size
// the interface names, so the sanitizer sees any byte written past them.
//
// An answer in the input starts with a header byte; its two low bits say:
//   0 a response record: return code, body length (0..252), body
//   1 a chained response: 1..64 chain parts (header >> 2) of 251 copies of
//     one fill byte, then a response record as in 0
//   2 a stray packet (first byte, then as in 0, which follows it)
//   3 the link is lost: the call ends with 252 and later ones with 253
// An input that has run out loses the link the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_stream.h"

namespace tollrdr::fuzz {

// One exported function with arguments from the input.
struct Operation {
    const char* name;
    void (*call)(int nHandle, ByteStream& in);
};

// Writes the lane's files into a fresh working directory and has the
// registry load them (what the library's load hook does).
void setUpLane();

// Runs one reader session with the operations of the variant and the
// common ones.
void runSession(const uint8_t* data, size_t size, const std::vector<Operation>& variantOps);

// A handle for an operation: mostly the open one, sometimes one that was
// never opened or is closed, which every call must turn away.
int pickHandle(int open, ByteStream& in);

// Exactly-sized caller buffers.
std::vector<char> textArgument(ByteStream& in, size_t maxLen);  // NUL-terminated
void checkTerminated(const char* text, size_t size);

}  // namespace tollrdr::fuzz

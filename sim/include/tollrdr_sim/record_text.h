// Readable text for the reader's request and response records.
//
// One line per record, for people watching a session (the tollrdr-sim
// program's --watch and --record) and for the tollrdr tool's trace decoder:
//
//   ReadBlock block=4 key=************ type=A
//   ReadBlock rc=0 ok data=00112233445566778899AABBCCDDEEFF
//
// Sector keys never appear: the key field of the block requests is always
// printed as twelve stars, whatever the bytes are, so a watched or recorded
// session is as safe to mail around as a trace file.
//
// Every field is read only when the record is long enough for it; a record
// that ends early is described up to there and marked "(short)".
//
// Threads: pure functions over constant tables, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollrdr::sim {

// The request's name ("ReadBlock"), or "Request 0x2C" for a code without one.
std::string requestName(uint8_t code);

// Whether a code is one of the documented request codes.
bool isKnownRequest(uint8_t code);

// What a return code means in the answer to a request: "ok", "no card",
// "processor card", ... or "failure".
std::string returnCodeText(uint8_t requestCode, uint8_t returnCode);

// "ReadBlock block=4 key=************ type=A": the name and the fields of a
// request record (byte 0 is the request code).
std::string describeRequest(const std::vector<uint8_t>& record);

// "ReadBlock rc=0 ok data=...": the name, return code and fields of a
// response record (byte 0 repeats the request code, byte 1 the return code).
std::string describeResponse(const std::vector<uint8_t>& record);

// Upper-case hex without separators ("9F00").
std::string hexText(const uint8_t* data, size_t size);
inline std::string hexText(const std::vector<uint8_t>& data) {
    return hexText(data.data(), data.size());
}

}  // namespace tollrdr::sim

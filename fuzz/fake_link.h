// A fake engine under the real link client, for the fuzzers.
//
// fake_link.cpp defines the members of the engine's facade (TKMTProtocol,
// kmtppp/kmtprotocol.h) in place of the real ones: a fuzzer that links it
// gets the real link client (TKMTLink, with its exchange lock, wait and
// chained-response reassembly), the real registry and the real API units on
// top, and underneath a reader that answers each request record with the
// packets the fuzzer chooses. The real engine, serial port and timer are not
// linked at all (the static library's member that defines the facade is
// never pulled in).
//
// As on a real link, the answer packets are delivered upward by a delivery
// thread (one for every fake engine), one packet at a time, into
// TKMTLink::KMTProtocol1RxDataPacket; a packet waits for the link client's
// exchange lock, so it is stored only while the caller waits. The request
// record is reassembled from the packets the link client writes (chain
// packets first, then the final one) exactly as a reader would.
//
// Threads: the answerer runs on the caller's thread (inside the write of the
// request's final packet); delivery on the one delivery thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "byte_stream.h"

namespace tollrdr::fuzz {

// What the fake reader does with one complete request record.
struct Answer {
    // Packets delivered upward in order (each 1 to 254 bytes; longer ones
    // are cut, empty ones dropped, as the engine never delivers them).
    std::vector<Bytes> packets;
    // The link goes down after this request: later writes are refused and
    // the link client reports 253 (not connected) at once.
    bool disconnect = false;
};

// Turns a request record into the reader's answer. The answerer must end
// every answer with a packet the link client takes as final (the request's
// code), or disconnect: otherwise the caller waits out its whole time-out.
using Answerer = std::function<Answer(const Bytes& request)>;

// The answerer of every fake engine in the process (none: every request is
// answered by a disconnect).
void setAnswerer(Answerer answerer);

// Waits until every packet given so far has been delivered.
void drainDeliveries();

}  // namespace tollrdr::fuzz

// Packet chaining: how a record longer than one link packet travels.
//
// A record of more than 252 bytes goes as parts of 252 bytes, each the marker
// 0xBC followed by the next 251 record bytes after the record's code, then a
// final packet of the record's code and the bytes left. The receiver puts the
// code back in front of the bodies. Both directions use the same rule.
//
// Threads: a ChainAssembler belongs to the one thread that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tollrdr::sim {

inline constexpr uint8_t kChainMarker = 0xBC;
inline constexpr size_t kMaxPacket = 252;
// Larger than any record the host's 8192-byte buffers allow; a chain that
// grows past it is dropped rather than grown without end.
inline constexpr size_t kMaxChainedRecord = 65536;

// Splits a record into the packets that carry it, in sending order.
std::vector<std::vector<uint8_t>> splitRecord(const std::vector<uint8_t>& record);

// Reassembles records from received packets.
class ChainAssembler {
public:
    ChainAssembler();

    // Takes one packet; true when it completed a record, which record() then
    // holds until the next call. Empty packets are ignored.
    bool add(const uint8_t* packet, size_t len);

    const std::vector<uint8_t>& record() const { return record_; }

    // Drops any parts collected so far (the link restarted).
    void reset();

private:
    std::vector<uint8_t> record_;  // byte 0 is a placeholder for the code
    bool complete_ = false;
    bool overflow_ = false;
};

}  // namespace tollrdr::sim

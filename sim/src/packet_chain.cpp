// Splitting records into chained packets and putting them together again
// (see packet_chain.h).
#include "tollrdr_sim/packet_chain.h"

#include <algorithm>

namespace tollrdr::sim {

// Cuts a record into packets of at most kMaxPacket bytes and joins such packets again. Each packet
// but the last starts with kChainMarker, and the last starts with the record's own code, so
// ChainAssembler keeps a placeholder in record_[0] until the chain ends.
std::vector<std::vector<uint8_t>> splitRecord(const std::vector<uint8_t>& record) {
    std::vector<std::vector<uint8_t>> packets;
    if (record.size() <= kMaxPacket) {
        packets.push_back(record);
        return packets;
    }
    constexpr size_t kBody = kMaxPacket - 1;
    size_t pos = 1;  // the bodies start after the code
    // This count includes the code, which the last packet carries. A record of kMaxPacket + 1
    // bytes gives one full marker packet and leaves 2: the code and one body byte.
    size_t remaining = record.size();
    while (remaining > kMaxPacket) {
        std::vector<uint8_t> part;
        part.reserve(kMaxPacket);
        part.push_back(kChainMarker);
        part.insert(part.end(), record.begin() + pos, record.begin() + pos + kBody);
        packets.push_back(std::move(part));
        pos += kBody;
        remaining -= kBody;
    }
    std::vector<uint8_t> last;
    last.reserve(remaining);
    last.push_back(record[0]);
    last.insert(last.end(), record.begin() + pos, record.end());
    packets.push_back(std::move(last));
    return packets;
}

ChainAssembler::ChainAssembler() {
    record_.reserve(8192);
    reset();
}

void ChainAssembler::reset() {
    record_.assign(1, 0);
    complete_ = false;
    overflow_ = false;
}

bool ChainAssembler::add(const uint8_t* packet, size_t len) {
    if (len == 0) return false;
    // A finished record stays in place until the next non-empty packet arrives.
    if (complete_) reset();
    // The sum is the record size after this packet, whose first byte is not appended.
    if (record_.size() - 1 + len > kMaxChainedRecord) {
        overflow_ = true;  // keep swallowing parts; the final one drops it all
    } else {
        record_.insert(record_.end(), packet + 1, packet + len);
    }
    if (packet[0] == kChainMarker) return false;
    if (overflow_) {
        reset();
        return false;
    }
    record_[0] = packet[0];
    complete_ = true;
    return true;
}

}  // namespace tollrdr::sim

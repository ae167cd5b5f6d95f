// Splitting long records into chained packets and reassembling them.
#include "tollrdr_sim/packet_chain.h"

#include <gtest/gtest.h>

namespace tollrdr::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Each byte depends on its index, so a byte lost, repeated or moved by one packet's payload shows
// up when the reassembled record is compared. n must be at least 1, because the first byte is set
// unconditionally.
Bytes recordOf(size_t n) {
    Bytes r(n);
    r[0] = 0xA5;
    for (size_t i = 1; i < n; ++i) r[i] = static_cast<uint8_t>(i * 7);
    return r;
}

// A chained packet holds the marker and 251 record bytes; the record's own first byte travels at
// the front of the last packet. With 253 bytes, 252 follow that first byte: 251 go into a packet
// of 252, and the one left over makes a last packet of 2.
struct SplitCase {
    size_t recordLength;
    std::vector<size_t> packetLengths;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.recordLength << " bytes"; }

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, GivesThePacketsTheHostExpectsAndReassembles) {
    const Bytes record = recordOf(GetParam().recordLength);
    const auto packets = splitRecord(record);
    std::vector<size_t> lengths;
    for (const Bytes& p : packets) lengths.push_back(p.size());
    EXPECT_EQ(lengths, GetParam().packetLengths);
    for (size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(packets[i][0], kChainMarker);
    EXPECT_EQ(packets.back()[0], 0xA5);

    ChainAssembler a;
    // Only the last packet may report a complete record, so a true on an earlier one fails as
    // surely as a false at the end.
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(a.add(packets[i].data(), packets[i].size()), i + 1 == packets.size());
    }
    EXPECT_EQ(a.record(), record);
}

INSTANTIATE_TEST_SUITE_P(Chains, Split,
                         ::testing::Values(SplitCase{2, {2}}, SplitCase{252, {252}},
                                           SplitCase{253, {252, 2}}, SplitCase{503, {252, 252}},
                                           SplitCase{504, {252, 252, 2}},
                                           SplitCase{512, {252, 252, 10}}));

TEST(ChainAssembler, StartsAfreshAfterResetAndAfterEachRecord) {
    ChainAssembler a;
    const Bytes part{kChainMarker, 9, 9, 9};
    const Bytes small{0x01, 0x00};
    a.add(part.data(), part.size());
    a.reset();
    ASSERT_TRUE(a.add(small.data(), small.size()));
    EXPECT_EQ(a.record(), small);
    ASSERT_TRUE(a.add(small.data(), small.size()));
    EXPECT_EQ(a.record(), small);
}

TEST(ChainAssembler, DropsAChainThatOutgrowsTheLimit) {
    ChainAssembler a;
    Bytes part(kMaxPacket, 0x11);
    part[0] = kChainMarker;
    // Inclusive on purpose: the quotient alone could land exactly on the limit, and one packet
    // more exceeds it.
    for (size_t n = 0; n <= kMaxChainedRecord / (kMaxPacket - 1); ++n) {
        EXPECT_FALSE(a.add(part.data(), part.size()));
    }
    const Bytes last{0xA5, 0x00};
    // Still false, because this packet ends the dropped chain and must not pass for a record of
    // its own.
    EXPECT_FALSE(a.add(last.data(), last.size()));
    EXPECT_TRUE(a.add(last.data(), last.size()));  // the next record is fine
    EXPECT_EQ(a.record(), last);
}

}  // namespace
}  // namespace tollrdr::sim

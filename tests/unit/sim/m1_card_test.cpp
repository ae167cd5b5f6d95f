// The simulated M1 card's access conditions: block requests in, the card's
// answer and its memory out, for the transport setting and for sectors
// whose trailers say otherwise.
#include "tollrdr_sim/m1_card.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace tollrdr::sim {
namespace {

using Key = M1Card::Key;
using Block = M1Card::Block;

const Key kKeyA{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Key kKeyB{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
constexpr uint8_t kA = M1Card::kKeyTypeA;
constexpr uint8_t kB = M1Card::kKeyTypeB;

Bytes readRequest(int block, const Key& key, uint8_t type) {
    Bytes out{0x91, static_cast<uint8_t>(block)};
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(type);
    return out;
}

Bytes writeRequest(int block, const Key& key, uint8_t type, const Block& data) {
    Bytes out = readRequest(block, key, type);
    out[0] = 0x92;
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes operator+(Bytes a, const Block& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Block filled(uint8_t value) {
    Block b;
    b.fill(value);
    return b;
}

Block trailer(const Key& a, const M1Card::AccessBits& bits, const Key& b) {
    Block out{};
    std::copy(a.begin(), a.end(), out.begin());
    std::copy(bits.begin(), bits.end(), out.begin() + 6);
    std::copy(b.begin(), b.end(), out.begin() + 10);
    return out;
}

// Condition numbers C1 * 4 + C2 * 2 + C3 of the access tables.
M1Card::AccessBits bits(uint8_t data, uint8_t trailerCondition) {
    return M1Card::encodeAccessBits({data, data, data, trailerCondition});
}

const M1Card::AccessBits kTransport = M1Card::kDefaultAccessBits;  // data 000, trailer 001
const M1Card::AccessBits kKeyBWrites = bits(4, 3);                 // data 100, trailer 011
const M1Card::AccessBits kFrozen = bits(7, 6);                     // data 111, trailer 110
const M1Card::AccessBits kKeysOnly = bits(0, 4);                   // data 000, trailer 100
const M1Card::AccessBits kMismatched{0x78, 0x07, 0x80, 0x69};      // copies disagree

TEST(M1AccessBits, EncodeTheKnownSettingsAndRefuseMismatchedCopies) {
    EXPECT_EQ(bits(0, 1), (M1Card::AccessBits{0xFF, 0x07, 0x80, 0x69}));
    EXPECT_EQ(bits(4, 3), (M1Card::AccessBits{0x78, 0x77, 0x88, 0x69}));
    EXPECT_EQ(bits(0, 3), (M1Card::AccessBits{0x7F, 0x07, 0x88, 0x69}));
    EXPECT_EQ(M1Card::decodeAccessBits(M1Card::encodeAccessBits({1, 2, 5, 6})),
              (M1Card::Conditions{1, 2, 5, 6}));
    EXPECT_FALSE(M1Card::decodeAccessBits(kMismatched));
}

// One request on sector 1 (blocks 4-7) of a 1K card whose trailer holds
// kKeyA, the access bits of the row and kKeyB; the card's answer and the
// block afterwards.
struct AccessRow {
    const char* name;
    M1Card::AccessBits access;
    Bytes request;
    uint8_t returnCode;
    int block;       // the block to look at afterwards
    Block expected;  // what a read returns, or the block's memory after a write
};
void PrintTo(const AccessRow& row, std::ostream* os) { *os << row.name; }

class M1Access : public ::testing::TestWithParam<AccessRow> {};

constexpr uint8_t kDenied = M1Card::kAccessDenied;
const Block kData = filled(0x5D);     // what blocks 4-6 hold before
const Block kWritten = filled(0xE1);  // what a write request carries

TEST_P(M1Access, FollowsTheSectorTrailer) {
    const AccessRow& row = GetParam();
    M1Card card(M1Card::Size::k1K);
    for (int b = 4; b < 7; ++b) card.setBlock(b, kData);
    card.setBlock(7, trailer(kKeyA, row.access, kKeyB));
    const auto answer = card.handleRequest(row.request);
    ASSERT_TRUE(answer);
    ASSERT_GE(answer->size(), 2u);
    EXPECT_EQ((*answer)[0], row.request[0]);
    EXPECT_EQ((*answer)[1], row.returnCode);
    if (row.request[0] == 0x91 && row.returnCode == 0) {
        EXPECT_EQ(*answer, (Bytes{0x91, 0x00}) + row.expected);
    } else {
        EXPECT_EQ(answer->size(), 2u);
        EXPECT_EQ(card.block(row.block), row.expected);
    }
}

const Key kZero{};
const Key kNewA{0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A};
const Key kNewB{0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B};

INSTANTIATE_TEST_SUITE_P(
    Sector1, M1Access,
    ::testing::Values(
        // The transport setting: key A does everything, key B is readable and so unusable.
        AccessRow{"TransportReadA", kTransport, readRequest(4, kKeyA, kA), 0, 4, kData},
        AccessRow{"TransportWriteA", kTransport, writeRequest(5, kKeyA, kA, kWritten), 0, 5,
                  kWritten},
        AccessRow{"TransportReadB", kTransport, readRequest(4, kKeyB, kB), kDenied, 4, kData},
        AccessRow{"TransportWriteB", kTransport, writeRequest(5, kKeyB, kB, kWritten), kDenied, 5,
                  kData},
        AccessRow{"TransportTrailerReadShowsKeyB", kTransport, readRequest(7, kKeyA, kA), 0, 7,
                  trailer(kZero, kTransport, kKeyB)},
        AccessRow{"TransportTrailerWriteA", kTransport,
                  writeRequest(7, kKeyA, kA, trailer(kNewA, kKeyBWrites, kNewB)), 0, 7,
                  trailer(kNewA, kKeyBWrites, kNewB)},
        // Key B writes: data 100, trailer 011; key B is hidden and so a key.
        AccessRow{"KeyBWritesReadA", kKeyBWrites, readRequest(6, kKeyA, kA), 0, 6, kData},
        AccessRow{"KeyBWritesReadB", kKeyBWrites, readRequest(6, kKeyB, kB), 0, 6, kData},
        AccessRow{"KeyBWritesWriteA", kKeyBWrites, writeRequest(6, kKeyA, kA, kWritten), kDenied, 6,
                  kData},
        AccessRow{"KeyBWritesWriteB", kKeyBWrites, writeRequest(6, kKeyB, kB, kWritten), 0, 6,
                  kWritten},
        AccessRow{"KeyBWritesTrailerReadHidesBothKeys", kKeyBWrites, readRequest(7, kKeyB, kB), 0,
                  7, trailer(kZero, kKeyBWrites, kZero)},
        AccessRow{"KeyBWritesTrailerWriteA", kKeyBWrites,
                  writeRequest(7, kKeyA, kA, trailer(kNewA, kTransport, kNewB)), kDenied, 7,
                  trailer(kKeyA, kKeyBWrites, kKeyB)},
        AccessRow{"KeyBWritesTrailerWriteB", kKeyBWrites,
                  writeRequest(7, kKeyB, kB, trailer(kNewA, kTransport, kNewB)), 0, 7,
                  trailer(kNewA, kTransport, kNewB)},
        // Frozen: data 111, trailer 110: nothing but reading the access bits.
        AccessRow{"FrozenReadA", kFrozen, readRequest(4, kKeyA, kA), kDenied, 4, kData},
        AccessRow{"FrozenReadB", kFrozen, readRequest(4, kKeyB, kB), kDenied, 4, kData},
        AccessRow{"FrozenTrailerRead", kFrozen, readRequest(7, kKeyB, kB), 0, 7,
                  trailer(kZero, kFrozen, kZero)},
        AccessRow{"FrozenTrailerWriteB", kFrozen,
                  writeRequest(7, kKeyB, kB, trailer(kNewA, kTransport, kNewB)), kDenied, 7,
                  trailer(kKeyA, kFrozen, kKeyB)},
        // Trailer 100: key B changes the keys, the access bits stay.
        AccessRow{"KeysOnlyTrailerWriteKeepsTheAccessBits", kKeysOnly,
                  writeRequest(7, kKeyB, kB, trailer(kNewA, kTransport, kNewB)), 0, 7,
                  trailer(kNewA, kKeysOnly, kNewB)},
        // Access bytes whose copies disagree: the sector is blocked.
        AccessRow{"MismatchedBitsBlockReads", kMismatched, readRequest(4, kKeyA, kA), kDenied, 4,
                  kData},
        AccessRow{"MismatchedBitsBlockTrailerWrites", kMismatched,
                  writeRequest(7, kKeyA, kA, trailer(kKeyA, kTransport, kKeyB)), kDenied, 7,
                  trailer(kKeyA, kMismatched, kKeyB)},
        // The key is checked before the conditions.
        AccessRow{"WrongKey", kFrozen, readRequest(4, kKeyB, kA), M1Card::kAuthFailed, 4, kData},
        AccessRow{"BadKeyType", kTransport, readRequest(4, kKeyA, 0x60), M1Card::kBadKeyType, 4,
                  kData}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(M1Card, BlockZeroIsReadOnly) {
    M1Card card(M1Card::Size::k1K);
    card.setSectorKeys(0, kKeyA, kKeyB);
    const Block before = card.block(0);
    EXPECT_EQ(card.handleRequest(writeRequest(0, kKeyA, kA, kWritten)), (Bytes{0x92, kDenied}));
    EXPECT_EQ(card.block(0), before);
    EXPECT_EQ(card.handleRequest(readRequest(0, kKeyA, kA)), (Bytes{0x91, 0x00}) + before);
    // Blocks 1 and 2 of sector 0 are ordinary data blocks.
    EXPECT_EQ(card.handleRequest(writeRequest(1, kKeyA, kA, kWritten)), (Bytes{0x92, 0x00}));
}

// A trailer written with access bytes that do not check is stored, and the
// sector answers nothing from then on, even the write that would mend it.
TEST(M1Card, ABadTrailerWriteBlocksTheSectorForGood) {
    M1Card card(M1Card::Size::k1K);
    const Key& transport = M1Card::kTransportKey;
    EXPECT_EQ(card.handleRequest(
                  writeRequest(7, transport, kA, trailer(transport, kMismatched, transport))),
              (Bytes{0x92, 0x00}));
    EXPECT_EQ(card.accessBits(1), kMismatched);
    EXPECT_EQ(card.handleRequest(readRequest(4, transport, kA)), (Bytes{0x91, kDenied}));
    EXPECT_EQ(card.handleRequest(
                  writeRequest(7, transport, kA, trailer(transport, kTransport, transport))),
              (Bytes{0x92, kDenied}));
    // The other sectors are untouched.
    EXPECT_EQ(card.handleRequest(readRequest(8, transport, kA)), (Bytes{0x91, 0x00}) + Block{});
}

// In the 16-block sectors of a 4K card, blocks 0-4, 5-9 and 10-14 of the
// sector share one access group each.
TEST(M1Card, LargeSectorsHaveGroupsOfFiveBlocks) {
    M1Card card(M1Card::Size::k4K);
    card.setAccessBits(32, M1Card::encodeAccessBits({0, 7, 2, 1}));
    const Key& key = M1Card::kTransportKey;
    struct Row {
        int block;
        bool read;
        bool write;
    };
    const Row rows[] = {{128, true, true},   {132, true, true},  {133, false, false},
                        {137, false, false}, {138, true, false}, {142, true, false}};
    for (const Row& r : rows) {
        EXPECT_EQ(card.handleRequest(readRequest(r.block, key, kA))->at(1), r.read ? 0 : kDenied)
            << r.block;
        EXPECT_EQ(card.handleRequest(writeRequest(r.block, key, kA, kWritten))->at(1),
                  r.write ? 0 : kDenied)
            << r.block;
    }
    EXPECT_EQ(card.handleRequest(readRequest(143, key, kA))->size(), 18u);  // the trailer
}

}  // namespace
}  // namespace tollrdr::sim

// The MIFARE Classic card model (see m1_card.h).
#include "tollrdr_sim/m1_card.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "iso7816.h"
#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/reader_model.h"

namespace tollrdr::sim {
namespace {

// Simulates a memory card whose sectors are guarded by two keys and by access conditions, and
// answers the reader's block read and write records. handleRequest picks out those two codes,
// takes mutex_ and passes the request to readBlock or writeBlock. Both go through authenticate
// before they touch memory_, and neither takes a lock of its own. Keys and conditions are stored
// only as the trailer bytes in memory_, so a trailer changed by a setter or by a write request
// governs the next request.
constexpr size_t kReadRequestLen = 9;
// A write request is laid out like a read request, with code at 0, block at 1, key at 2-7 and key
// type at 8, followed by the 16 data bytes: 9 + 16 = 25.
constexpr size_t kWriteRequestLen = 25;
constexpr size_t kKeyOffset = 2;
constexpr size_t kKeyTypeOffset = 8;
constexpr size_t kDataOffset = 9;
constexpr size_t kReadDataOffset = 2;  // data bytes in the read response
constexpr size_t kKeyLen = 6;

constexpr int kSmallSectors = 32;  // sectors 0..31 have 4 blocks, 32..39 have 16
// The small sectors take 32 * 4 = 128 blocks, 0 to 127, so the 16-block sectors start here.
constexpr int kFirstLargeBlock = 128;
constexpr size_t kAccessBitsOffset = 6;
constexpr size_t kKeyBOffset = 10;

constexpr size_t kAccessBytes = 4;  // bytes 6-9: three condition bytes, one general-purpose
constexpr int kTrailerGroup = 3;

// Who may do something under an access condition: key A, key B, either or
// neither. The tables are indexed by the condition C1 * 4 + C2 * 2 + C3.
constexpr uint8_t kNever = 0;
// The holders are single bits, so a table entry can be tested with & against the holder of the key
// in use.
constexpr uint8_t kA = 1;
constexpr uint8_t kB = 2;
constexpr uint8_t kAB = kA | kB;
//                                  000  001  010  011  100  101  110  111
constexpr uint8_t kDataRead[8] = {kAB, kAB, kAB, kB, kAB, kB, kAB, kNever};
// Under condition 100 (index 4) kDataRead gives kAB and this table kB: either key reads the block,
// but only key B writes it.
constexpr uint8_t kDataWrite[8] = {kAB, kNever, kNever, kB, kB, kNever, kB, kNever};
constexpr uint8_t kKeyAWrite[8] = {kA, kA, kNever, kB, kB, kNever, kNever, kNever};
constexpr uint8_t kAccessRead[8] = {kA, kA, kA, kAB, kAB, kAB, kAB, kAB};
constexpr uint8_t kAccessWrite[8] = {kNever, kA, kNever, kB, kNever, kB, kNever, kNever};
// A nonzero entry has a second effect: authenticate then refuses key B as a login key.
constexpr uint8_t kKeyBRead[8] = {kA, kA, kA, kNever, kNever, kNever, kNever, kNever};
constexpr uint8_t kKeyBWrite[8] = {kA, kA, kNever, kB, kB, kNever, kNever, kNever};

// Any type other than A counts as B, so the type has to be validated first; authenticate does that
// before its own call, and the other callers run after it.
uint8_t keyHolder(uint8_t keyType) { return keyType == M1Card::kKeyTypeA ? kA : kB; }

// The block group (0-2 data, 3 trailer) of a block in its sector.
int groupOf(int block) {
    if (block < kFirstLargeBlock) return block % 4;
    const int offset = (block - kFirstLargeBlock) % 16;
    // The fifteen data blocks of a large sector form three groups of five. Block 134 has offset 6
    // and falls in group 1; block 143 has offset 15 and is the trailer.
    return offset == 15 ? kTrailerGroup : offset / 5;
}

M1Card::AccessBits accessBytesOf(const M1Card::Block& trailer) {
    M1Card::AccessBits bits{};
    std::copy_n(trailer.begin() + kAccessBitsOffset, kAccessBytes, bits.begin());
    return bits;
}

// Manufacturer bytes after the serial and its check byte: SAK and ATQA.
constexpr uint8_t kSak1K = 0x08;
constexpr uint8_t kSak4K = 0x18;

Bytes failure(uint8_t code, uint8_t returnCode) { return Bytes{code, returnCode}; }

// Builds a new card on each call, so nothing written to an earlier card shows up in the next one.
void insertFresh(ReaderModel& model, M1Card::Size size) {
    model.insertCard(std::make_shared<M1Card>(size));
}

const CardKindRegistration kM1Kind{"m1", "an M1 card, 4K, transport keys",
                                   [](ReaderModel& m) { insertFresh(m, M1Card::Size::k4K); }};
const CardKindRegistration kM1SmallKind{"m1-1k", "an M1 card, 1K, transport keys",
                                        [](ReaderModel& m) { insertFresh(m, M1Card::Size::k1K); }};

}  // namespace

// Gives each sector the transport key as key A and key B along with the default access bytes, so
// the card can be used at once. The loop stops at sectorCount(), which keeps a 1K card to the
// trailers 3 to 63.
M1Card::M1Card(Size size, std::array<uint8_t, 4> serial) : size_(size), serial_(serial) {
    for (int sector = 0; sector < sectorCount(); ++sector) {
        Block& trailer = memory_[trailerOf(sector)];
        std::copy(kTransportKey.begin(), kTransportKey.end(), trailer.begin());
        std::copy(kDefaultAccessBits.begin(), kDefaultAccessBits.end(),
                  trailer.begin() + kAccessBitsOffset);
        std::copy(kTransportKey.begin(), kTransportKey.end(), trailer.begin() + kKeyBOffset);
    }
    writeSerialToBlock0();
}

// Turns four 3-bit conditions, one per block group, into three nibbles, one per condition bit, in
// which bit n belongs to group n. Conditions 0, 0, 0, 1 give c1 = 0, c2 = 0, c3 = 8 and so the
// bytes FF 07 80.
M1Card::AccessBits M1Card::encodeAccessBits(const Conditions& conditions, uint8_t generalPurpose) {
    uint8_t c1 = 0, c2 = 0, c3 = 0;
    for (int group = 0; group < 4; ++group) {
        c1 |= static_cast<uint8_t>(((conditions[group] >> 2) & 1) << group);
        c2 |= static_cast<uint8_t>(((conditions[group] >> 1) & 1) << group);
        c3 |= static_cast<uint8_t>((conditions[group] & 1) << group);
    }
    // Each nibble is stored twice, once inverted; decodeAccessBits relies on this pairing to
    // recognise damaged bytes.
    return {static_cast<uint8_t>((~c2 & 0x0F) << 4 | (~c1 & 0x0F)),
            static_cast<uint8_t>(c1 << 4 | (~c3 & 0x0F)), static_cast<uint8_t>(c3 << 4 | c2),
            generalPurpose};
}

// Reverses encodeAccessBits and returns nothing when a nibble and its inverted copy disagree. The
// general-purpose byte takes no part in the check.
std::optional<M1Card::Conditions> M1Card::decodeAccessBits(const AccessBits& bits) {
    const uint8_t c1 = bits[1] >> 4;
    const uint8_t c2 = bits[2] & 0x0F;
    const uint8_t c3 = bits[2] >> 4;
    // For FF 07 80 the nibbles are 0, 0 and 8, which call for FF in the first byte and 7 in the
    // low half of the second, so it passes. Four zero bytes fail, because c1 = c2 = 0 also calls
    // for FF.
    if (bits[0] != static_cast<uint8_t>((~c2 & 0x0F) << 4 | (~c1 & 0x0F)) ||
        (bits[1] & 0x0F) != (~c3 & 0x0F)) {
        return std::nullopt;
    }
    Conditions out{};
    for (int group = 0; group < 4; ++group) {
        out[group] = static_cast<uint8_t>(((c1 >> group) & 1) << 2 | ((c2 >> group) & 1) << 1 |
                                          ((c3 >> group) & 1));
    }
    return out;
}

int M1Card::blockCount() const { return size_ == Size::k1K ? 64 : 256; }

// The 4K card has 32 small and 8 large sectors: 32 * 4 + 8 * 16 = 256 blocks, matching
// blockCount().
int M1Card::sectorCount() const { return size_ == Size::k1K ? 16 : 40; }

int M1Card::sectorOf(int block) {
    if (block < kFirstLargeBlock) return block / 4;
    return kSmallSectors + (block - kFirstLargeBlock) / 16;
}

// Sector 32 gives 128 + 15 = 143 and sector 39 gives 255. The sector is not range-checked here, so
// callers must do it before they index memory_ with the result.
int M1Card::trailerOf(int sector) {
    if (sector < kSmallSectors) return sector * 4 + 3;
    return kFirstLargeBlock + (sector - kSmallSectors) * 16 + 15;
}

// Changes serial_ and block 0 under one lock, so that openAnswer and a read of block 0 report the
// same serial.
void M1Card::setSerial(std::array<uint8_t, 4> serial) {
    std::lock_guard lock(mutex_);
    serial_ = serial;
    writeSerialToBlock0();
}

std::array<uint8_t, 4> M1Card::serial() const {
    std::lock_guard lock(mutex_);
    return serial_;
}

M1Card::Block M1Card::block(int block) const {
    std::lock_guard lock(mutex_);
    if (block < 0 || block >= blockCount()) throw std::out_of_range("M1Card::block");
    return memory_[block];
}

// Stores the block without asking for a key or looking at the conditions, block 0 and trailers
// included. A number outside the card throws.
void M1Card::setBlock(int block, const Block& data) {
    std::lock_guard lock(mutex_);
    if (block < 0 || block >= blockCount()) throw std::out_of_range("M1Card::setBlock");
    memory_[block] = data;
}

// Replaces bytes 0-5 and 10-15 of the trailer; the access bytes between them stay as they are.
void M1Card::setSectorKeys(int sector, const Key& keyA, const Key& keyB) {
    std::lock_guard lock(mutex_);
    if (sector < 0 || sector >= sectorCount()) throw std::out_of_range("M1Card::setSectorKeys");
    Block& trailer = memory_[trailerOf(sector)];
    std::copy(keyA.begin(), keyA.end(), trailer.begin());
    std::copy(keyB.begin(), keyB.end(), trailer.begin() + kKeyBOffset);
}

// The bytes are stored unchecked. A set that decodeAccessBits rejects blocks the sector for reader
// requests until valid bytes are set here or through setBlock.
void M1Card::setAccessBits(int sector, const AccessBits& bits) {
    std::lock_guard lock(mutex_);
    if (sector < 0 || sector >= sectorCount()) throw std::out_of_range("M1Card::setAccessBits");
    std::copy(bits.begin(), bits.end(), memory_[trailerOf(sector)].begin() + kAccessBitsOffset);
}

M1Card::AccessBits M1Card::accessBits(int sector) const {
    std::lock_guard lock(mutex_);
    if (sector < 0 || sector >= sectorCount()) throw std::out_of_range("M1Card::accessBits");
    return accessBytesOf(memory_[trailerOf(sector)]);
}

// Sets the number of block requests still to be answered with kRetryable. It replaces an earlier
// count instead of adding to it, and a negative value counts as 0.
void M1Card::answerRetryable(int times) {
    std::lock_guard lock(mutex_);
    retryable_ = std::max(times, 0);
}

int M1Card::pendingRetryable() const {
    std::lock_guard lock(mutex_);
    return retryable_;
}

OpenAnswer M1Card::openAnswer(uint8_t requestCode) {
    (void)requestCode;
    std::lock_guard lock(mutex_);
    OpenAnswer answer;
    answer.returnCode = 0;
    answer.serial = serial_;
    return answer;
}

// A card without a processor executes no APDU.
ApduResponse M1Card::apdu(const Bytes& command) {
    (void)command;
    return ApduResponse::status(iso::kSwInsNotSupported);
}

// An empty result means the card does not claim the request, and ReaderModel::answer then handles
// it itself. A claimed request gets an answer even when it fails.
std::optional<Bytes> M1Card::handleRequest(const Bytes& request) {
    if (request.empty()) return std::nullopt;
    const uint8_t code = request[0];
    if (code != kReadBlockCode && code != kWriteBlockCode) return std::nullopt;
    std::lock_guard lock(mutex_);
    // This comes before the length and key checks, so a malformed block request uses up one of the
    // pending answers too.
    if (retryable_ > 0) {
        --retryable_;
        return failure(code, kRetryable);
    }
    return code == kReadBlockCode ? readBlock(request) : writeBlock(request);
}

// Returns 0 or the return code for the failure response. trailerCondition is set only after the
// key has matched and the access bytes have decoded, so callers may use it only when the result is
// 0.
uint8_t M1Card::authenticate(int block, const uint8_t* key, uint8_t keyType, Access access,
                             uint8_t& trailerCondition) const {
    if (keyType != kKeyTypeA && keyType != kKeyTypeB) return kBadKeyType;
    // The block number comes from one request byte. On a 1K card this stops 64 to 255 before
    // memory_ is indexed; on a 4K card every byte value is a block.
    if (block >= blockCount()) return kNoSuchBlock;
    const Block& trailer = memory_[trailerOf(sectorOf(block))];
    const size_t offset = keyType == kKeyTypeA ? 0 : kKeyBOffset;
    if (!std::equal(key, key + kKeyLen, trailer.begin() + offset)) return kAuthFailed;
    const auto conditions = decodeAccessBits(accessBytesOf(trailer));
    if (!conditions) return kAccessDenied;  // a blocked sector
    trailerCondition = (*conditions)[kTrailerGroup];
    const uint8_t who = keyHolder(keyType);
    // Where key A may read key B, key B is data, not a key.
    if (who == kB && kKeyBRead[trailerCondition] != kNever) return kAccessDenied;
    const int group = groupOf(block);
    if (group == kTrailerGroup) return 0;  // the parts are checked by the caller
    // Block 0 holds the serial and manufacturer bytes, so a write is refused whatever its
    // condition says. Reading it still follows the condition of group 0.
    if (access == Access::Write && block == 0) return kAccessDenied;
    const uint8_t* allowed = access == Access::Read ? kDataRead : kDataWrite;
    // Under condition 011 the read entry is kB (2); key A is 1, and 2 & 1 = 0 denies it.
    return (allowed[(*conditions)[group]] & who) ? 0 : kAccessDenied;
}

Bytes M1Card::readBlock(const Bytes& request) {
    // The length must be settled first, because the key type and the six key bytes are then read
    // at fixed offsets.
    if (request.size() != kReadRequestLen) return failure(kReadBlockCode, kBadLength);
    const int blockNo = request[1];
    const uint8_t keyType = request[kKeyTypeOffset];
    uint8_t t = 0;
    const uint8_t rc = authenticate(blockNo, &request[kKeyOffset], keyType, Access::Read, t);
    if (rc != 0) return failure(kReadBlockCode, rc);
    Bytes response{kReadBlockCode, 0};
    response.insert(response.end(), memory_[blockNo].begin(), memory_[blockNo].end());
    if (groupOf(blockNo) == kTrailerGroup) {
        // Key A never leaves the card; the other parts only where the
        // conditions let this key read them. Zeros stand in their place.
        const uint8_t who = keyHolder(keyType);
        auto data = response.begin() + kReadDataOffset;
        std::fill_n(data, kKeyLen, uint8_t{0});
        if (!(kAccessRead[t] & who))
            std::fill_n(data + kAccessBitsOffset, kAccessBytes, uint8_t{0});
        // The table holds only kA or kNever, so a trailer read with key B gets zeros here.
        if (!(kKeyBRead[t] & who)) std::fill_n(data + kKeyBOffset, kKeyLen, uint8_t{0});
    }
    return response;
}

Bytes M1Card::writeBlock(const Bytes& request) {
    if (request.size() != kWriteRequestLen) return failure(kWriteBlockCode, kBadLength);
    const int blockNo = request[1];
    const uint8_t keyType = request[kKeyTypeOffset];
    uint8_t t = 0;
    const uint8_t rc = authenticate(blockNo, &request[kKeyOffset], keyType, Access::Write, t);
    if (rc != 0) return failure(kWriteBlockCode, rc);
    const auto data = request.begin() + kDataOffset;
    Block& block = memory_[blockNo];
    if (groupOf(blockNo) != kTrailerGroup) {
        std::copy_n(data, block.size(), block.begin());
        return Bytes{kWriteBlockCode, 0};
    }
    // A trailer: each part the conditions let this key write is stored, the
    // others keep their bytes. New access bytes that do not check block the
    // sector from the next request on, as they would on a real card.
    const uint8_t who = keyHolder(keyType);
    // All three rights come from the condition read before anything is stored, so new access bytes
    // in this request cannot change which of its parts are accepted.
    const bool keyA = kKeyAWrite[t] & who;
    const bool access = kAccessWrite[t] & who;
    const bool keyB = kKeyBWrite[t] & who;
    // Refused only when no part may be written. Under condition 101 key B may change just the
    // access bytes; the request still succeeds and both keys keep their old bytes.
    if (!keyA && !access && !keyB) return failure(kWriteBlockCode, kAccessDenied);
    if (keyA) std::copy_n(data, kKeyLen, block.begin());
    if (access)
        std::copy_n(data + kAccessBitsOffset, kAccessBytes, block.begin() + kAccessBitsOffset);
    if (keyB) std::copy_n(data + kKeyBOffset, kKeyLen, block.begin() + kKeyBOffset);
    return Bytes{kWriteBlockCode, 0};
}

// Rewrites the first eight bytes of block 0 and leaves the rest. It takes no lock: setSerial
// already holds mutex_, and the constructor has the object to itself.
void M1Card::writeSerialToBlock0() {
    Block& b0 = memory_[0];
    std::copy(serial_.begin(), serial_.end(), b0.begin());
    // The check byte is the XOR of the serial bytes: 01 02 03 04 gives 04.
    b0[4] = static_cast<uint8_t>(serial_[0] ^ serial_[1] ^ serial_[2] ^ serial_[3]);
    b0[5] = size_ == Size::k1K ? kSak1K : kSak4K;
    b0[6] = size_ == Size::k1K ? 0x04 : 0x02;  // ATQA, low byte first
    b0[7] = 0x00;
}

}  // namespace tollrdr::sim

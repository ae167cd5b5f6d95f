// A MIFARE Classic (M1) card: 1K or 4K of memory in sectors, with sector
// keys checked on every block request.
//
// Layout. A 1K card has 16 sectors of 4 blocks (64 blocks). A 4K card has
// 32 sectors of 4 blocks, then 8 sectors of 16 blocks (256 blocks). Every
// block is 16 bytes; the last block of each sector is its trailer: key A in
// bytes 0-5, access bits in bytes 6-9, key B in bytes 10-15. A fresh card has
// the transport keys FF FF FF FF FF FF for A and B, the access bits
// FF 07 80 69 and zero data; block 0 holds the serial number, its check byte
// and the manufacturer bytes.
//
// Reader requests it answers (every other request goes to the reader model):
//   open card     return code 0 and the serial, whatever the request code;
//   0x91 read     91 BlockNo Key[6] KeyType  ->  91 00 + 16 data bytes;
//   0x92 write    92 BlockNo Key[6] KeyType Data[16]  ->  92 00.
// KeyType 0x00 picks key A of the block's sector trailer, 0x40 key B. A
// failed request answers the two bytes code and return code. These are the
// simulated reader's codes for block requests (a real reader has codes of
// its own; lanes only act on 6):
//   kBadKeyType (1)     a key type other than 0x00 and 0x40;
//   kBadLength (2)      a record of the wrong length (as the reader model);
//   kAuthFailed (4)     the key does not match the chosen key of the sector;
//   kRetryable (6)      while retryable answers are pending (answerRetryable);
//   kNoSuchBlock (7)    the block lies beyond this card's memory;
//   kAccessDenied (8)   the sector's access bits do not allow this read or
//                       write with this key (see below).
//
// Access bits. The card enforces the access conditions of each sector's
// trailer as a real card does:
//   - block 0 (serial and manufacturer bytes) is never written; it reads
//     per the conditions of the first block group of sector 0;
//   - a data block reads and writes per its condition bits C1 C2 C3 (in
//     the 16-block sectors of a 4K card, blocks 0-4, 5-9 and 10-14 of the
//     sector share one group);
//   - the trailer: key A never reads (zeros in its place), key B reads only
//     where the conditions let key A read it (zeros otherwise), and a write
//     stores each part (key A, access bytes 6-9, key B) that the conditions
//     let this key write, keeping the others; a write that may store no
//     part is refused;
//   - where key B is readable (the trailer conditions 000, 010 and 001, the
//     transport setting among them) key B cannot serve: every request with
//     key B is refused;
//   - access bytes whose inverted copies do not match block the sector for
//     good, on a real card as here: a trailer written with them is stored,
//     and every request on that sector is refused from then on.
// Direct memory access (block(), setBlock(), setAccessBits()) checks none
// of this, so tests can set up any state.
//
// Memory belongs to the card object, so a card taken out of the field and
// put back (the same shared object) keeps what was written to it.
//
// The tollrdr-sim program's "--card m1" puts a fresh 4K card with the serial
// 12 34 56 78 in the field, "--card m1-1k" a 1K card.
//
// Threads: the simulator thread calls the Card members while tests inspect or
// change the card; every member takes the card's own mutex.
#pragma once

#include <mutex>
#include <optional>

#include "tollrdr_sim/card.h"
#include "tollrdr_sim/record_codes.h"

namespace tollrdr::sim {

class M1Card : public Card {
public:
    enum class Size { k1K, k4K };
    using Key = std::array<uint8_t, 6>;
    using Block = std::array<uint8_t, 16>;

    static constexpr uint8_t kReadBlockCode = request::kReadBlock;
    static constexpr uint8_t kWriteBlockCode = request::kWriteBlock;
    static constexpr uint8_t kKeyTypeA = 0x00;
    static constexpr uint8_t kKeyTypeB = 0x40;

    static constexpr uint8_t kBadKeyType = 1;
    static constexpr uint8_t kBadLength = rc::kBadLength;
    static constexpr uint8_t kAuthFailed = 4;
    static constexpr uint8_t kRetryable = 6;
    static constexpr uint8_t kNoSuchBlock = 7;
    static constexpr uint8_t kAccessDenied = 8;

    static constexpr Key kTransportKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Access bytes 6-9 of a trailer (the fourth is the general-purpose
    // byte). The transport setting: data blocks 000 (read and write with
    // key A or B), trailer 001 (key A writes everything; key B is readable
    // and so unusable).
    using AccessBits = std::array<uint8_t, 4>;
    static constexpr AccessBits kDefaultAccessBits{0xFF, 0x07, 0x80, 0x69};
    // The condition bits C1 C2 C3 of the four block groups (group 3 is the
    // trailer), each as the number C1 * 4 + C2 * 2 + C3.
    using Conditions = std::array<uint8_t, 4>;
    // The access bytes for these conditions (bytes 6-8 with their inverted
    // copies) and the general-purpose byte.
    static AccessBits encodeAccessBits(const Conditions& conditions, uint8_t generalPurpose = 0x69);
    // The conditions of access bytes 6-8, or nullopt when their inverted
    // copies do not match (a blocked sector).
    static std::optional<Conditions> decodeAccessBits(const AccessBits& bits);

    static constexpr std::array<uint8_t, 4> kDefaultSerial{0x12, 0x34, 0x56, 0x78};

    explicit M1Card(Size size = Size::k4K, std::array<uint8_t, 4> serial = kDefaultSerial);

    Size size() const { return size_; }
    int blockCount() const;
    int sectorCount() const;
    // The sector a block belongs to and the trailer block of a sector, for
    // this card's layout.
    static int sectorOf(int block);
    static int trailerOf(int sector);

    // The serial number also rewrites the first five bytes of block 0.
    void setSerial(std::array<uint8_t, 4> serial);
    std::array<uint8_t, 4> serial() const;

    // Direct memory access for tests, without any key check.
    Block block(int block) const;
    void setBlock(int block, const Block& data);
    // Writes key A and key B into the sector's trailer (access bits kept).
    void setSectorKeys(int sector, const Key& keyA, const Key& keyB);
    // Writes the access bytes 6-9 of the sector's trailer (keys kept).
    void setAccessBits(int sector, const AccessBits& bits);
    AccessBits accessBits(int sector) const;

    // The next `times` block requests (read or write) answer kRetryable
    // before the card answers normally again.
    void answerRetryable(int times);
    int pendingRetryable() const;

    OpenAnswer openAnswer(uint8_t requestCode) override;
    ApduResponse apdu(const Bytes& command) override;
    std::optional<Bytes> handleRequest(const Bytes& request) override;

private:
    static constexpr int kMaxBlocks = 256;

    enum class Access { Read, Write };
    // Checks the request's key against the block's trailer and the trailer's
    // access conditions for a data block; 0 or a failure code. For the
    // trailer itself the parts are checked by readBlock and writeBlock,
    // with the trailer's own condition bits that a success leaves in
    // `trailerCondition`. Called with mutex_ held.
    uint8_t authenticate(int block, const uint8_t* key, uint8_t keyType, Access access,
                         uint8_t& trailerCondition) const;
    Bytes readBlock(const Bytes& request);
    Bytes writeBlock(const Bytes& request);
    void writeSerialToBlock0();

    mutable std::mutex mutex_;
    Size size_;
    std::array<uint8_t, 4> serial_;
    std::array<Block, kMaxBlocks> memory_{};
    int retryable_ = 0;
};

}  // namespace tollrdr::sim

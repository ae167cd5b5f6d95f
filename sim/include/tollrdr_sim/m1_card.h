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
// failed request answers the two bytes code and return code:
//   kRetryable (6)      while retryable answers are pending (answerRetryable);
//   kBadLength (2)      a record of the wrong length (as the reader model);
//   kBadKeyType (1)     a key type other than 0x00 and 0x40;
//   kAuthFailed (4)     the key does not match the chosen key of the sector;
//   kNoSuchBlock (7)    the block lies beyond this card's memory.
// The model checks keys only: the access bits are stored but not enforced,
// so block 0 is writable and a trailer reads back as stored, except that
// key A reads as zeros, as it does on a real card.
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

    static constexpr Key kTransportKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static constexpr std::array<uint8_t, 4> kDefaultAccessBits{0xFF, 0x07, 0x80, 0x69};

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

    // The next `times` block requests (read or write) answer kRetryable
    // before the card answers normally again.
    void answerRetryable(int times);
    int pendingRetryable() const;

    OpenAnswer openAnswer(uint8_t requestCode) override;
    ApduResponse apdu(const Bytes& command) override;
    std::optional<Bytes> handleRequest(const Bytes& request) override;

private:
    static constexpr int kMaxBlocks = 256;

    // Checks the request's key against the block's trailer; 0 or a failure
    // code. Called with mutex_ held.
    uint8_t authenticate(int block, const uint8_t* key, uint8_t keyType) const;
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

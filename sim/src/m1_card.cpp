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

constexpr size_t kReadRequestLen = 9;
constexpr size_t kWriteRequestLen = 25;
constexpr size_t kKeyOffset = 2;
constexpr size_t kKeyTypeOffset = 8;
constexpr size_t kDataOffset = 9;
constexpr size_t kReadDataOffset = 2;  // data bytes in the read response
constexpr size_t kKeyLen = 6;

constexpr int kSmallSectors = 32;  // sectors 0..31 have 4 blocks, 32..39 have 16
constexpr int kFirstLargeBlock = 128;
constexpr size_t kAccessBitsOffset = 6;
constexpr size_t kKeyBOffset = 10;

// Manufacturer bytes after the serial and its check byte: SAK and ATQA.
constexpr uint8_t kSak1K = 0x08;
constexpr uint8_t kSak4K = 0x18;

Bytes failure(uint8_t code, uint8_t returnCode) { return Bytes{code, returnCode}; }

void insertFresh(ReaderModel& model, M1Card::Size size) {
    model.insertCard(std::make_shared<M1Card>(size));
}

const CardKindRegistration kM1Kind{"m1", "an M1 card, 4K, transport keys",
                                   [](ReaderModel& m) { insertFresh(m, M1Card::Size::k4K); }};
const CardKindRegistration kM1SmallKind{"m1-1k", "an M1 card, 1K, transport keys",
                                        [](ReaderModel& m) { insertFresh(m, M1Card::Size::k1K); }};

}  // namespace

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

int M1Card::blockCount() const { return size_ == Size::k1K ? 64 : 256; }

int M1Card::sectorCount() const { return size_ == Size::k1K ? 16 : 40; }

int M1Card::sectorOf(int block) {
    if (block < kFirstLargeBlock) return block / 4;
    return kSmallSectors + (block - kFirstLargeBlock) / 16;
}

int M1Card::trailerOf(int sector) {
    if (sector < kSmallSectors) return sector * 4 + 3;
    return kFirstLargeBlock + (sector - kSmallSectors) * 16 + 15;
}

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

void M1Card::setBlock(int block, const Block& data) {
    std::lock_guard lock(mutex_);
    if (block < 0 || block >= blockCount()) throw std::out_of_range("M1Card::setBlock");
    memory_[block] = data;
}

void M1Card::setSectorKeys(int sector, const Key& keyA, const Key& keyB) {
    std::lock_guard lock(mutex_);
    if (sector < 0 || sector >= sectorCount()) throw std::out_of_range("M1Card::setSectorKeys");
    Block& trailer = memory_[trailerOf(sector)];
    std::copy(keyA.begin(), keyA.end(), trailer.begin());
    std::copy(keyB.begin(), keyB.end(), trailer.begin() + kKeyBOffset);
}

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

std::optional<Bytes> M1Card::handleRequest(const Bytes& request) {
    if (request.empty()) return std::nullopt;
    const uint8_t code = request[0];
    if (code != kReadBlockCode && code != kWriteBlockCode) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (retryable_ > 0) {
        --retryable_;
        return failure(code, kRetryable);
    }
    return code == kReadBlockCode ? readBlock(request) : writeBlock(request);
}

uint8_t M1Card::authenticate(int block, const uint8_t* key, uint8_t keyType) const {
    if (keyType != kKeyTypeA && keyType != kKeyTypeB) return kBadKeyType;
    if (block >= blockCount()) return kNoSuchBlock;
    const Block& trailer = memory_[trailerOf(sectorOf(block))];
    const size_t offset = keyType == kKeyTypeA ? 0 : kKeyBOffset;
    return std::equal(key, key + kKeyLen, trailer.begin() + offset) ? 0 : kAuthFailed;
}

Bytes M1Card::readBlock(const Bytes& request) {
    if (request.size() != kReadRequestLen) return failure(kReadBlockCode, kBadLength);
    const int blockNo = request[1];
    const uint8_t rc = authenticate(blockNo, &request[kKeyOffset], request[kKeyTypeOffset]);
    if (rc != 0) return failure(kReadBlockCode, rc);
    Bytes response{kReadBlockCode, 0};
    response.insert(response.end(), memory_[blockNo].begin(), memory_[blockNo].end());
    // As on a real card, key A never leaves the card: a trailer reads with
    // zeros in its place.
    if (blockNo == trailerOf(sectorOf(blockNo))) {
        std::fill_n(response.begin() + kReadDataOffset, kKeyLen, uint8_t{0});
    }
    return response;
}

Bytes M1Card::writeBlock(const Bytes& request) {
    if (request.size() != kWriteRequestLen) return failure(kWriteBlockCode, kBadLength);
    const int blockNo = request[1];
    const uint8_t rc = authenticate(blockNo, &request[kKeyOffset], request[kKeyTypeOffset]);
    if (rc != 0) return failure(kWriteBlockCode, rc);
    std::copy(request.begin() + kDataOffset, request.end(), memory_[blockNo].begin());
    return Bytes{kWriteBlockCode, 0};
}

void M1Card::writeSerialToBlock0() {
    Block& b0 = memory_[0];
    std::copy(serial_.begin(), serial_.end(), b0.begin());
    b0[4] = static_cast<uint8_t>(serial_[0] ^ serial_[1] ^ serial_[2] ^ serial_[3]);
    b0[5] = size_ == Size::k1K ? kSak1K : kSak4K;
    b0[6] = size_ == Size::k1K ? 0x04 : 0x02;  // ATQA, low byte first
    b0[7] = 0x00;
}

}  // namespace tollrdr::sim

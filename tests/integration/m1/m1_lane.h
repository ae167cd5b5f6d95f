// A lane of the M1 variant with an M1 card in the reader's field, and the
// expected block request records.
//
// Threads: used from the test's thread only.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "lane_harness.h"
#include "tollrdr_sim/m1_card.h"

namespace tollrdr::itest {

using sim::M1Card;

inline constexpr uint8_t kTypeA = 0x00;
inline constexpr uint8_t kTypeB = 0x40;

// Access bits under which key B is a key: data blocks read and written with
// key A or B, the trailer written with key B. (In the transport setting key
// B is readable, and the card then refuses every request made with it.)
inline const M1Card::AccessBits kKeyBUsable = M1Card::encodeAccessBits({0, 0, 0, 3});

// A key or block as the library takes it: upper-case hex, no separators.
template <size_t N>
std::string hexText(const std::array<uint8_t, N>& data) {
    std::string out = hex(Bytes(data.begin(), data.end()));
    out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
    return out;
}

inline Bytes readRequest(uint8_t block, const M1Card::Key& key, uint8_t keyType) {
    Bytes out{0x91, block};
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(keyType);
    return out;
}

inline Bytes writeRequest(uint8_t block, const M1Card::Key& key, uint8_t keyType,
                          const M1Card::Block& data) {
    Bytes out = readRequest(block, key, keyType);
    out[0] = 0x92;
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// What a block read leaves in the caller's buffer.
struct ReadResult {
    int rc;
    std::string text;  // up to the first NUL
    bool pastEndUntouched;
};

class M1LaneTest : public LaneTest {
protected:
    static constexpr char kUntouched[] = "untouched";

    // Starts the lane with `extraIni` in "tolvcomm.ini", puts `card` in the
    // field and opens the reader.
    Lane& startLane(std::string extraIni = "", int logLevel = 1,
                    std::shared_ptr<M1Card> card = std::make_shared<M1Card>()) {
        LaneConfig config;
        config.variant = Variant::M1;
        config.logLevel = logLevel;
        config.extraIni = std::move(extraIni);
        Lane& lane = start(config);
        card_ = std::move(card);
        lane.model().insertCard(card_);
        handle_ = lane.openReader();
        return lane;
    }

    M1Card& card() { return *card_; }
    int handle() const { return handle_; }

    int loadKey(int keyType, int sector, std::string text, int handle = 0) {
        return lane()->JT_LoadKey(handle ? handle : handle_, keyType, sector, text.data());
    }
    int loadKey(int keyType, int sector, const M1Card::Key& key) {
        return loadKey(keyType, sector, hexText(key));
    }

    // Reads into a 64-byte buffer that starts as "untouched"; the library
    // may write 33 bytes, so bytes 33 on must keep their filling.
    ReadResult read(int keyType, int block, int handle = 0) {
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        std::memcpy(buffer, kUntouched, sizeof kUntouched);
        const int rc = lane()->JT_ReadBlock(handle ? handle : handle_, keyType, block, buffer);
        bool pastEnd = true;
        for (size_t i = 33; i < sizeof buffer; ++i) pastEnd = pastEnd && buffer[i] == '#';
        return {rc, std::string(buffer, strnlen(buffer, sizeof buffer)), pastEnd};
    }

    int write(int keyType, int block, std::string text, int handle = 0) {
        return lane()->JT_WriteBlock(handle ? handle : handle_, keyType, block, text.data());
    }
    int write(int keyType, int block, const M1Card::Block& data) {
        return write(keyType, block, hexText(data));
    }

    int lastError() { return lane()->JT_GetLastError(handle_); }

private:
    std::shared_ptr<M1Card> card_;
    int handle_ = 0;
};

}  // namespace tollrdr::itest

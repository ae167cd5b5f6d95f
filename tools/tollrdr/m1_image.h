// A whole M1 card as the dump commands see it: the memory layout of 1K and
// 4K cards, the sector keys of a key file, the dump file, and the checks a
// sector trailer must pass before it is written.
//
// Key file (--keys FILE; the key-file rule of secret_file.h applies): one
// line per sector, "SECTOR KEY-A KEY-B": the sector number (0 to 39) or *
// for every sector not listed, then each key as 12 hex digits, or - for a
// key that is not known; # starts a comment. Without a key file every
// sector has the transport keys FFFFFFFFFFFF.
//
// Dump file: one line per block, "BLOCK DATA": the block number (decimal)
// and the block's 16 bytes as 32 hex digits, or "-" for a block that could
// not be read; # starts a comment. A card returns key A of every trailer as
// zeros (and key B too when the access bits keep it secret), so a dump holds
// zeros there.
//
// Threads: pure functions and values.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollrdr::tool::m1 {

using Block = std::array<uint8_t, 16>;

enum class CardSize { k1K, k4K };

int blockCount(CardSize size);   // 64 or 256
int sectorCount(CardSize size);  // 16 or 40
int sectorOf(int block);
int firstBlockOf(int sector);
int blocksIn(int sector);  // 4, or 16 from sector 32 on
int trailerOf(int sector);
bool isTrailer(int block);
const char* sizeName(CardSize size);  // "1K", "4K"

// The sector keys for the dump commands, as 12 hex digits ("" unknown);
// wiped when it goes.
class KeyTable {
public:
    static constexpr int kSectors = 40;

    // FFFFFFFFFFFF for key A and key B of every sector.
    static KeyTable transportKeys();
    // Parses a key file's text; throws ToolError "NAME:LINE: reason".
    static KeyTable parse(std::string_view text, const std::string& name);

    KeyTable() = default;
    KeyTable(KeyTable&& other) noexcept;
    KeyTable& operator=(KeyTable&&) = delete;
    KeyTable(const KeyTable&) = delete;
    ~KeyTable();

    // keyType 0: key A, 1: key B.
    const std::string& key(int sector, int keyType) const { return keys_[sector][keyType]; }
    bool known(int sector, int keyType) const { return !key(sector, keyType).empty(); }

private:
    std::array<std::array<std::string, 2>, kSectors> keys_;
};

// One line of a dump file.
struct DumpLine {
    int block = 0;
    std::optional<Block> data;  // none: not read
    int line = 0;               // 1-based line in the file
};

// The card a dump was taken from, as its header comment names it
// ("# card 12345678 (...), 1K: ..."); empty for a dump without one.
struct DumpOrigin {
    std::string serial;
    std::optional<CardSize> size;
};

// The dump file's text for a card; `header` begins "card SERIAL (...), 1K:".
std::string dumpText(const std::vector<DumpLine>& blocks, const std::string& header);
// Parses a dump file; throws ToolError "NAME:LINE: reason". The header's
// card goes to `origin` when one is given.
std::vector<DumpLine> parseDump(std::istream& in, const std::string& name,
                                DumpOrigin* origin = nullptr);

// Why a trailer's access bits would lock its sector (their three copies do
// not agree), or nullopt when they are sound.
std::optional<std::string> accessBitsProblem(const Block& trailer);

// Block text (32 upper-case hex digits) and back.
std::string blockText(const Block& b);
std::optional<Block> parseBlock(const std::string& text);

}  // namespace tollrdr::tool::m1

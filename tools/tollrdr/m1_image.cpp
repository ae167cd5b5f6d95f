// M1 card images, keys and dump files (see m1_image.h).
#include "m1_image.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "secret_file.h"
#include "session.h"
#include "text.h"
#include "tollrdr_sim/record_text.h"

namespace tollrdr::tool::m1 {
namespace {

// Converts between block and sector numbers of M1 cards and turns key files and dump files into
// checked values, or into a ToolError that names the line. Block numbers map through sectorOf,
// firstBlockOf and blocksIn, so the switch from 4-block to 16-block sectors is decided there
// alone. Both parsers work alike: cut the comment, split into words, check the word count, read
// the number with decimal, and refuse a number seen before. Key text is handled as views and wiped
// strings, dump text as ordinary copies.
constexpr int kSmallSectors = 32;  // sectors of 4 blocks before the 16-block ones
constexpr int kSmallSectorBlocks = 4;
constexpr int kLargeSectorBlocks = 16;
constexpr const char* kTransportKey = "FFFFFFFFFFFF";

// Extraction skips any white space, so the \r of a CRLF line disappears and a blank line gives an
// empty vector, which parseDump skips.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string withoutComment(std::string line) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    return line;
}

// Being noreturn is what lets the parsers dereference an optional straight after "if (!x)
// bad(...)".
[[noreturn]] void bad(const std::string& name, int line, const std::string& why) {
    throw ToolError(name + ":" + std::to_string(line) + ": " + why);
}

// A decimal number (leading zeros allowed: "008" is 8) in [min, max].
std::optional<int> decimal(const std::string& text, int min, int max) {
    // Nine digits is the most that cannot overflow a 32-bit int: 999999999 still fits, so the
    // range check can wait until after the loop.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < min || v > max) return std::nullopt;
    return v;
}

}  // namespace

// 1K is 16 sectors of 4 blocks; 4K is 32 x 4 + 8 x 16 = 256 blocks in 40 sectors.
int blockCount(CardSize size) { return size == CardSize::k1K ? 64 : 256; }
int sectorCount(CardSize size) { return size == CardSize::k1K ? 16 : 40; }
const char* sizeName(CardSize size) { return size == CardSize::k1K ? "1K" : "4K"; }

// Block 127 gives 127 / 4 = 31, block 128 gives 32, and block 255 gives 32 + 127 / 16 = 39. The
// block is not checked against a card size; that is up to the caller.
int sectorOf(int block) {
    const int small = kSmallSectors * kSmallSectorBlocks;
    return block < small ? block / kSmallSectorBlocks
                         : kSmallSectors + (block - small) / kLargeSectorBlocks;
}

// The inverse of sectorOf for the first block of a sector: sector 33 starts at 128 + 1 * 16 = 144.
int firstBlockOf(int sector) {
    return sector < kSmallSectors
               ? sector * kSmallSectorBlocks
               : kSmallSectors * kSmallSectorBlocks + (sector - kSmallSectors) * kLargeSectorBlocks;
}

int blocksIn(int sector) {
    return sector < kSmallSectors ? kSmallSectorBlocks : kLargeSectorBlocks;
}
// The trailer is the last block of its sector: 3 for sector 0, 128 + 16 - 1 = 143 for sector 32.
int trailerOf(int sector) { return firstBlockOf(sector) + blocksIn(sector) - 1; }
bool isTrailer(int block) { return trailerOf(sectorOf(block)) == block; }

KeyTable KeyTable::transportKeys() {
    KeyTable t;
    for (auto& sector : t.keys_) sector = {kTransportKey, kTransportKey};
    return t;
}

// Copies each key and wipes the source instead of moving the strings: a 12-character string is
// commonly stored inside the string object, and a plain move does not promise to erase the
// characters it leaves there.
KeyTable::KeyTable(KeyTable&& other) noexcept {
    for (int s = 0; s < kSectors; ++s) {
        for (int k = 0; k < 2; ++k) {
            keys_[s][k] = other.keys_[s][k];
            wipe(other.keys_[s][k]);
        }
    }
}

// Also runs when parse throws halfway, so the keys already stored in its table are wiped then too.
KeyTable::~KeyTable() {
    for (auto& sector : keys_) {
        for (auto& key : sector) wipe(key);
    }
}

namespace {

// The words of a line, as views into it.
std::vector<std::string_view> viewWords(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (;;) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) return out;
        // For the last word find_first_of returns npos, which min turns into the end of the line.
        const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        out.push_back(line.substr(at, end - at));
        at = end;
    }
}

bool isKeyText(std::string_view w) {
    // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
    return w.size() == 12 && std::all_of(w.begin(), w.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

// Key texts that are wiped however the parse ends.
struct WipedKeys {
    std::array<std::string, 2> k;
    ~WipedKeys() {
        for (auto& x : k) wipe(x);
    }
};

}  // namespace

KeyTable KeyTable::parse(std::string_view text, const std::string& name) {
    // The text is only looked at in place: no copy of a key is made but the
    // table's own (and a line's two keys, wiped as they go).
    KeyTable t;
    // Marks the sectors that have a line of their own. A line "5 - -" counts, so sector 5 then
    // stays unknown even when a * line exists.
    std::array<bool, kSectors> listed{};
    bool haveEvery = false;
    WipedKeys every;
    int number = 0;
    for (size_t at = 0; at < text.size();) {
        ++number;
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        // Advanced before any continue below, so a skipped line cannot be read again. Without a
        // final newline, end is text.size() and this steps past it, ending the loop.
        at = end + 1;
        line = line.substr(0, std::min(line.find('#'), line.size()));
        const std::vector<std::string_view> w = viewWords(line);
        if (w.empty()) continue;
        if (w.size() != 3) bad(name, number, "a line is SECTOR KEY-A KEY-B");
        WipedKeys keys;
        for (int k = 0; k < 2; ++k) {
            const std::string_view key = w[1 + k];
            // The string stays empty, which known() reports as an unknown key.
            if (key == "-") continue;
            if (!isKeyText(key)) {
                bad(name, number,
                    std::string("key ") + (k == 0 ? "A" : "B") + " is not 12 hex digits or -");
            }
            for (char c : key) {
                keys.k[k] += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        if (w[0] == "*") {
            if (haveEvery) bad(name, number, "a second line for *");
            haveEvery = true;
            // Only kept for now: the * line may stand anywhere in the file, so it is applied once
            // all sector lines are read.
            every.k = keys.k;
            continue;
        }
        auto n = decimal(std::string(w[0]), 0, kSectors - 1);
        if (!n) bad(name, number, "bad sector number (0 to 39, or *)");
        // Compared by value, so "8" and "008" are the same sector.
        if (listed[*n]) bad(name, number, "a second line for sector " + std::to_string(*n));
        listed[*n] = true;
        t.keys_[*n] = keys.k;
    }
    for (int sector = 0; sector < kSectors; ++sector) {
        if (!listed[sector] && haveEvery) t.keys_[sector] = every.k;
    }
    return t;
}

std::string blockText(const Block& b) { return sim::hexText(b.data(), b.size()); }

std::optional<Block> parseBlock(const std::string& text) {
    auto bytes = parseHex(text);
    // The text length is tested besides the byte count, so only exactly two characters per byte
    // pass, whatever other spelling parseHex may take.
    if (!bytes || bytes->size() != 16 || text.size() != 32) return std::nullopt;
    Block b{};
    std::copy(bytes->begin(), bytes->end(), b.begin());
    return b;
}

std::string dumpText(const std::vector<DumpLine>& blocks, const std::string& header) {
    std::string out =
        "# tollrdr m1-dump: one line per block, the block number and its 16 bytes in hex,\n"
        "# or - for a block that could not be read. Key A of a trailer reads as zeros.\n";
    // The header must be a single line: text after a newline in it would lack the # and be read by
    // parseDump as block data.
    out += "# " + header + "\n";
    for (const DumpLine& b : blocks) {
        char number[8];
        std::snprintf(number, sizeof number, "%03d", b.block);
        out += std::string(number) + " " + (b.data ? blockText(*b.data) : "-") + "\n";
    }
    return out;
}

namespace {
// "# card 12345678 (1 M1 card), 1K: 16 sectors, ..." -> serial and size.
bool readOrigin(const std::string& raw, DumpOrigin& origin) {
    const std::vector<std::string> w = words(raw);
    if (w.size() < 4 || w[0] != "#" || w[1] != "card") return false;
    origin.serial = w[2];
    if (raw.find(", 1K:") != std::string::npos) origin.size = CardSize::k1K;
    if (raw.find(", 4K:") != std::string::npos) origin.size = CardSize::k4K;
    return true;
}
}  // namespace

std::vector<DumpLine> parseDump(std::istream& in, const std::string& name, DumpOrigin* origin) {
    std::vector<DumpLine> out;
    std::array<bool, 256> seen{};
    std::string raw;
    bool haveOrigin = false;
    for (int number = 1; std::getline(in, raw); ++number) {
        if (origin != nullptr && !haveOrigin && out.empty()) haveOrigin = readOrigin(raw, *origin);
        const std::vector<std::string> w = words(withoutComment(raw));
        if (w.empty()) continue;
        if (w.size() != 2) bad(name, number, "a line is BLOCK DATA (32 hex digits, or -)");
        auto block = decimal(w[0], 0, 255);
        if (!block) bad(name, number, "bad block number " + w[0] + " (0 to 255)");
        if (seen[*block]) bad(name, number, "a second line for block " + w[0]);
        seen[*block] = true;
        DumpLine line;
        line.block = *block;
        line.line = number;
        if (w[1] != "-") {
            line.data = parseBlock(w[1]);
            if (!line.data) bad(name, number, "block data is 32 hex digits, or -");
        }
        out.push_back(line);
    }
    if (in.bad()) throw ToolError("cannot read " + name);
    if (out.empty()) throw ToolError("no block in " + name);
    return out;
}

std::optional<std::string> accessBitsProblem(const Block& t) {
    // Bytes 6 to 8 hold the access conditions C1, C2, C3 of the four blocks
    // once inverted and once plain: byte 6 = ~C2 ~C1, byte 7 = C1 ~C3,
    // byte 8 = C3 C2 (a nibble each). A card whose copies disagree blocks
    // the sector for good.
    const uint8_t b6 = t[6], b7 = t[7], b8 = t[8];
    // Checks consistency only, not what the conditions permit. FF 07 80 passes: C1 is 0 and 0, C2
    // is 0 and 0, C3 is 8 and ~7 & 0x0F = 8. The masks are needed because ~ works on int and sets
    // the high bits.
    const bool c1 = (b7 >> 4) == (~b6 & 0x0F);
    const bool c2 = (b8 & 0x0F) == ((~b6 >> 4) & 0x0F);
    const bool c3 = (b8 >> 4) == (~b7 & 0x0F);
    if (c1 && c2 && c3) return std::nullopt;
    char bits[16];
    std::snprintf(bits, sizeof bits, "%02X %02X %02X", b6, b7, b8);
    return std::string("its access bits ") + bits +
           " do not agree with their inverted copy (the sector would be locked for good)";
}

}  // namespace tollrdr::tool::m1

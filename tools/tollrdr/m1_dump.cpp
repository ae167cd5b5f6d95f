// The "m1-dump FILE" and "m1-restore FILE" commands: a whole M1 card (1K or
// 4K) to and from a dump file (m1_image.h), in one reader session.
//
// Both open the reader and the card once, load every known sector key
// (JT_LoadKey), find the card's size (--size, or: a 4K card reads block 64,
// a 1K card has none), then read or write block by block, trying the keys
// in turn when the card refuses one (reading key A first, writing key B
// first; --key-type uses only one). Progress shows on a terminal.
//
// A restore never writes block 0 or a sector trailer unless asked
// (--write-block0, --write-trailers): a wrong trailer locks a sector for
// good. Every block to be written is checked before the first write: it
// must lie on the card, and a trailer must have sound access bits; its key
// bytes read as zeros are taken from the key file, so that writing it keeps
// the keys the card has. Within a sector the trailer goes last.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "commands.h"
#include "interrupt.h"
#include "m1_image.h"
#include "secret_file.h"
#include "session.h"
#include "text.h"
#include "tollrdr_sim/m1_card.h"

namespace tollrdr::tool {
namespace {

using m1::Block;
using m1::CardSize;
using m1::KeyTable;

constexpr int kKeyA = 0;
constexpr int kKeyB = 1;

// A progress line on standard error, on a terminal only.
class Progress {
public:
    Progress(const Context& ctx, std::string verb, int total)
        : on_(::isatty(STDERR_FILENO) == 1 && !ctx.global.json && ctx.global.verbose == 0),
          verb_(std::move(verb)),
          total_(total) {}
    ~Progress() {
        if (on_ && shown_) std::fprintf(stderr, "\r%40s\r", "");
    }
    void step(int done, int block) {
        if (!on_) return;
        shown_ = true;
        std::fprintf(stderr, "\r%s block %3d  (%d/%d)", verb_.c_str(), block, done, total_);
        std::fflush(stderr);
    }

private:
    bool on_;
    bool shown_ = false;
    std::string verb_;
    int total_;
};

struct Options {
    explicit Options(KeyTable k) : keys(std::move(k)) {}
    KeyTable keys;
    std::vector<int> readOrder{kKeyA, kKeyB};   // key types to try when reading
    std::vector<int> writeOrder{kKeyB, kKeyA};  // and when writing
    std::optional<CardSize> size;
};

KeyTable loadKeys(const Context& ctx) {
    auto file = ctx.args.value("--keys");
    if (!file) return KeyTable::transportKeys();
    TSecretBytes text;
    readKeyFile(*file, text);
    return KeyTable::parse(std::string_view(text.bytes.data(), text.bytes.size()), *file);
}

Options options(const Context& ctx) {
    Options o(loadKeys(ctx));
    if (auto type = ctx.args.value("--key-type")) {
        if (*type == "A" || *type == "a") {
            o.readOrder = o.writeOrder = {kKeyA};
        } else if (*type == "B" || *type == "b") {
            o.readOrder = o.writeOrder = {kKeyB};
        } else {
            throw UsageError("--key-type is A or B");
        }
    }
    if (auto size = ctx.args.value("--size")) {
        if (*size == "1k" || *size == "1K") {
            o.size = CardSize::k1K;
        } else if (*size == "4k" || *size == "4K") {
            o.size = CardSize::k4K;
        } else {
            throw UsageError("--size is 1k or 4k");
        }
    }
    return o;
}

// One card in one reader session, with the keys loaded.
class CardSession {
public:
    CardSession(Context& ctx, Options& o) : o_(o), s_(*ctx.library, ctx.global.port, ctx.tap) {
        if (s_.api().JT_LoadKey == nullptr || s_.api().JT_ReadBlock == nullptr) {
            throw UsageError("the M1 commands need the M1 variant's library (--variant m1)");
        }
        s_.openReader();
        type_ = s_.openCard(serial_);
        if (type_ != TOLLRDR_CARD_M1 && type_ != TOLLRDR_CARD_M1_OTHER) {
            throw ToolError(std::string("the card in the field is a ") + cardTypeName(type_) +
                            ", not an M1 card");
        }
        for (int sector = 0; sector < KeyTable::kSectors; ++sector) {
            for (int k : {kKeyA, kKeyB}) {
                if (!o_.keys.known(sector, k)) continue;
                std::string key = o_.keys.key(sector, k);
                const int rc = s_.api().JT_LoadKey(s_.handle(), k, sector, key.data());
                wipe(key);
                s_.check("JT_LoadKey", rc);
            }
        }
    }

    const std::string& serial() const { return serial_; }
    int type() const { return type_; }

    struct Result {
        int code = 0;       // the interface code of the last attempt
        int lastError = 0;  // and its raw code
        int keyType = -1;   // the key that worked
    };

    // Reads a block with each key in turn until one works.
    Result read(int block, Block& out) {
        return attempt(block, o_.readOrder, [&](int k) {
            char text[33] = {};
            const int rc = s_.api().JT_ReadBlock(s_.handle(), k, block, text);
            if (rc == 0) out = *m1::parseBlock(text);
            return rc;
        });
    }

    Result write(int block, const Block& data) {
        return attempt(block, o_.writeOrder, [&](int k) {
            std::string text = m1::blockText(data);
            return s_.api().JT_WriteBlock(s_.handle(), k, block, text.data());
        });
    }

    // The card's size: --size, or what block 64 says.
    CardSize size(std::string& note) {
        if (o_.size) return *o_.size;
        Block b{};
        const Result r = read(m1::firstBlockOf(16), b);
        if (r.code == 0) return CardSize::k4K;
        // The simulated card's own answer for a block it does not have
        // leaves no doubt; any other failure might be a 4K card refusing the
        // key.
        if (r.lastError == sim::M1Card::kNoSuchBlock) return CardSize::k1K;
        note = "block 64 does not read (" + failureText(r, "JT_ReadBlock") +
               "): taken as a 1K card (--size 4k says otherwise)";
        return CardSize::k1K;
    }

    static std::string failureText(const Result& r, const std::string& call) {
        return std::to_string(r.code) + ", last error " + std::to_string(r.lastError) + " (" +
               rawCodeMeaning(r.lastError, requestCodeOfCall(call)) + ")";
    }

private:
    template <typename Call>
    Result attempt(int block, const std::vector<int>& order, Call&& call) {
        Result r;
        r.code = -1000;
        const int sector = m1::sectorOf(block);
        // The key that worked last in this sector goes first: a card whose
        // access bits refuse one of the keys costs one refusal per sector,
        // not one per block.
        std::vector<int> keys = order;
        auto worked = std::find(keys.begin(), keys.end(), lastKey_[sector]);
        if (worked != keys.end()) std::rotate(keys.begin(), worked, worked + 1);
        for (int k : keys) {
            if (!o_.keys.known(sector, k)) continue;
            r.code = call(k);
            interrupts::check();
            if (r.code == 0) {
                r.keyType = k;
                lastKey_[sector] = k;
                return r;
            }
            r.lastError = s_.api().JT_GetLastError(s_.handle());
            // The link's own failures: trying another key does not help.
            if (r.lastError == TOLLRDR_LINK_TIMEOUT || r.lastError == TOLLRDR_LINK_NOT_CONNECTED) {
                break;
            }
        }
        return r;
    }

    Options& o_;
    Session s_;
    std::string serial_;
    int type_ = 0;
    std::array<int, KeyTable::kSectors> lastKey_ = [] {
        std::array<int, KeyTable::kSectors> a{};
        a.fill(-1);
        return a;
    }();
};

// Writes a file with private permissions in one step: a temporary file
// beside it, renamed over it once complete.
void writeAtomically(const std::string& path, const std::string& text, bool force) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !force) {
        throw ToolError(path + " exists (--force replaces it)");
    }
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
    const bool ok = ::fchmod(fd, 0600) == 0 &&
                    ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const int why = ok ? errno : saved;
        ::unlink(tmp.c_str());
        throw ToolError("cannot write " + path + ": " + std::strerror(why));
    }
}

std::string timestamp() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

int runDump(Context& ctx) {
    const std::string file = ctx.args.positional[0];
    Options o = options(ctx);
    CardSession card(ctx, o);
    std::string note;
    const CardSize size = card.size(note);
    Report& r = ctx.report;
    if (!note.empty()) r.line("note: " + note);
    const int total = m1::blockCount(size);
    std::vector<m1::DumpLine> blocks;
    std::vector<int> badSectors;
    CardSession::Result lastBad;
    {
        Progress progress(ctx, "reading", total);
        for (int b = 0; b < total; ++b) {
            progress.step(b + 1, b);
            m1::DumpLine line;
            line.block = b;
            Block data{};
            const CardSession::Result res = card.read(b, data);
            if (res.code == 0) {
                line.data = data;
            } else {
                lastBad = res;
                const int sector = m1::sectorOf(b);
                if (badSectors.empty() || badSectors.back() != sector) badSectors.push_back(sector);
            }
            blocks.push_back(line);
        }
    }
    const std::string header = "card " + card.serial() + " (" + std::to_string(card.type()) + " " +
                               cardTypeName(card.type()) + "), " + m1::sizeName(size) + ": " +
                               std::to_string(m1::sectorCount(size)) + " sectors, " +
                               std::to_string(total) + " blocks; " + timestamp();
    writeAtomically(file, m1::dumpText(blocks, header), ctx.args.flag("--force"));
    reportCard(r, card.type(), card.serial());
    r.field("size", m1::sizeName(size));
    r.field("blocks", total);
    r.field("file", file);
    if (!badSectors.empty()) {
        std::string list;
        for (int s : badSectors) list += (list.empty() ? "" : ", ") + std::to_string(s);
        Failure f("JT_ReadBlock", lastBad.code,
                  "sectors " + list + " could not be read (" +
                      CardSession::failureText(lastBad, "JT_ReadBlock") +
                      "); their blocks are - in " + file);
        f.lastError = lastBad.lastError;
        throw f;
    }
    r.line("dumped " + std::to_string(total) + " blocks of " +
           std::to_string(m1::sectorCount(size)) + " sectors to " + file);
    return 0;
}

// What a restore writes, in order, checked before the first write.
struct Plan {
    std::vector<std::pair<int, Block>> writes;
    int skippedBlock0 = 0;
    int skippedTrailers = 0;
    std::vector<int> unread;  // the blocks the dump marks "-": not written
};

// A trailer's key bytes that read as zeros, filled in from the key file.
void fillTrailerKeys(Block& t, int sector, const KeyTable& keys, const std::string& where) {
    for (int k : {kKeyA, kKeyB}) {
        const size_t at = k == kKeyA ? 0 : 10;
        const bool zero =
            std::all_of(t.begin() + at, t.begin() + at + 6, [](uint8_t b) { return b == 0; });
        if (!zero) continue;
        if (!keys.known(sector, k)) {
            throw ToolError(where + ": the trailer of sector " + std::to_string(sector) +
                            " holds key " + (k == kKeyA ? "A" : "B") +
                            " as zeros (a card reads it so) and the key file does not know it");
        }
        auto bytes = parseHex(keys.key(sector, k));
        std::copy(bytes->begin(), bytes->end(), t.begin() + at);
        std::fill(bytes->begin(), bytes->end(), 0);
    }
}

Plan plan(const std::vector<m1::DumpLine>& lines, CardSize size, const KeyTable& keys,
          const Context& ctx, const std::string& file) {
    const bool writeBlock0 = ctx.args.flag("--write-block0");
    const bool trailers = ctx.args.flag("--write-trailers");
    std::vector<const m1::DumpLine*> byBlock(256, nullptr);
    for (const auto& l : lines) {
        if (l.block >= m1::blockCount(size)) {
            throw ToolError(file + ":" + std::to_string(l.line) + ": block " +
                            std::to_string(l.block) + " lies beyond this " + m1::sizeName(size) +
                            " card; nothing was written");
        }
        byBlock[l.block] = &l;
    }
    Plan p;
    std::optional<Block> block0;
    for (int sector = 0; sector < m1::sectorCount(size); ++sector) {
        for (int b = m1::firstBlockOf(sector); b <= m1::trailerOf(sector); ++b) {
            const m1::DumpLine* l = byBlock[b];
            if (l == nullptr) continue;
            if (!l->data) {
                p.unread.push_back(b);
                continue;
            }
            if (b == 0) {
                // Most cards refuse it: written last, so that a refusal
                // leaves the rest restored.
                if (writeBlock0) {
                    block0 = *l->data;
                } else {
                    ++p.skippedBlock0;
                }
                continue;
            }
            if (m1::isTrailer(b)) {
                if (!trailers) {
                    ++p.skippedTrailers;
                    continue;
                }
                Block t = *l->data;
                const std::string where = file + ":" + std::to_string(l->line);
                fillTrailerKeys(t, sector, keys, where);
                if (auto problem = m1::accessBitsProblem(t)) {
                    throw ToolError(where + ": the trailer of sector " + std::to_string(sector) +
                                    " is not written: " + *problem + "; nothing was written");
                }
                p.writes.emplace_back(b, t);
                continue;
            }
            p.writes.emplace_back(b, *l->data);
        }
    }
    if (block0) p.writes.emplace_back(0, *block0);
    return p;
}

// A dump restores onto the card it was taken from: another card's serial or
// size is refused unless --force says the copy is meant.
void checkOrigin(const m1::DumpOrigin& origin, const std::string& serial, CardSize size,
                 const Context& ctx, const std::string& file) {
    if (ctx.args.flag("--force")) return;
    if (!origin.serial.empty() && origin.serial != serial) {
        throw ToolError(file + " was dumped from card " + origin.serial +
                        ", the card in the field is " + serial +
                        "; nothing was written (--force restores it onto this card)");
    }
    if (origin.size && *origin.size != size) {
        throw ToolError(file + " holds a " + m1::sizeName(*origin.size) +
                        " card, the card in the field is a " + m1::sizeName(size) +
                        " card; nothing was written (--force restores it anyway)");
    }
}

std::string blockList(const std::vector<int>& blocks) {
    std::string list;
    for (int b : blocks) list += (list.empty() ? "" : ", ") + std::to_string(b);
    return list;
}

int runRestore(Context& ctx) {
    const std::string file = ctx.args.positional[0];
    std::ifstream in(file);
    if (!in) throw ToolError("cannot read " + file + ": " + std::strerror(errno));
    m1::DumpOrigin origin;
    const std::vector<m1::DumpLine> lines = m1::parseDump(in, file, &origin);
    Options o = options(ctx);
    CardSession card(ctx, o);
    std::string note;
    const CardSize size = card.size(note);
    Report& r = ctx.report;
    if (!note.empty()) r.line("note: " + note);
    checkOrigin(origin, card.serial(), size, ctx, file);
    const Plan p = plan(lines, size, o.keys, ctx, file);
    int written = 0;
    try {
        Progress progress(ctx, "writing", static_cast<int>(p.writes.size()));
        for (const auto& [block, data] : p.writes) {
            progress.step(written + 1, block);
            const CardSession::Result res = card.write(block, data);
            if (res.code != 0) {
                Failure f("JT_WriteBlock", res.code,
                          "block " + std::to_string(block) + " could not be written (" +
                              CardSession::failureText(res, "JT_WriteBlock") + "); " +
                              std::to_string(written) + " blocks were written before it");
                f.lastError = res.lastError;
                throw f;
            }
            ++written;
        }
    } catch (const Interrupted&) {
        std::fprintf(stderr, "tollrdr: %d of %zu blocks were written before the interruption\n",
                     written, p.writes.size());
        throw;
    }
    reportCard(r, card.type(), card.serial());
    r.field("size", m1::sizeName(size));
    r.field("written", written);
    r.root().set("skipped_block0", Json::number(p.skippedBlock0));
    r.root().set("skipped_trailers", Json::number(p.skippedTrailers));
    Json unread = Json::array();
    for (int b : p.unread) unread.push(Json::number(b));
    r.root().set("not_read", Json::number(static_cast<long long>(p.unread.size())));
    r.root().set("not_read_blocks", unread);
    std::string skipped;
    if (p.skippedBlock0) skipped += "block 0 (--write-block0 writes it)";
    if (p.skippedTrailers) {
        skipped += std::string(skipped.empty() ? "" : " and ") + std::to_string(p.skippedTrailers) +
                   " trailers (--write-trailers writes them)";
    }
    if (!p.unread.empty()) {
        skipped += std::string(skipped.empty() ? "" : " and ") +
                   (p.unread.size() == 1 ? "block " : "blocks ") + blockList(p.unread) +
                   " (- in the dump: not read when it was taken)";
    }
    r.line("restored " + std::to_string(written) + " blocks from " + file +
           (skipped.empty() ? "" : "; skipped " + skipped));
    return 0;
}

const char kKeysHelp[] =
    "--keys FILE gives the sector keys, one line per sector: SECTOR KEY-A KEY-B (the\n"
    "sector 0 to 39, or * for every sector not listed; a key is 12 hex digits, or -\n"
    "when not known; # starts a comment). The file must be a regular file that only\n"
    "its owner may read (chmod 600). Without it every sector has the transport keys\n"
    "FFFFFFFFFFFF. Reads try key A, then key B; writes key B, then key A; --key-type\n"
    "uses one only. --size 1k|4k overrides the size found (a 4K card reads block 64).\n";

}  // namespace

Command m1DumpCommand() {
    return {"m1-dump",
            "m1-dump [--keys FILE] [--key-type A|B] [--size 1k|4k] [--force] FILE",
            std::string("M1 variant. Reads the whole M1 card in the field, block by block, in one\n"
                        "reader session, into FILE (mode 600): one line per block, the block\n"
                        "number and its 16 bytes in hex (- for a block that could not be read),\n"
                        "# comments. Trailers come back as the card gives them: key A as zeros.\n"
                        "An existing FILE is replaced only with --force; the file appears whole\n"
                        "or not at all. Exit status 1 when a sector could not be read (the file\n"
                        "still holds the rest). Progress shows on a terminal.\n") +
                kKeysHelp,
            {"--keys", "--key-type", "--size"},
            {"--force"},
            true,
            runDump,
            1,
            1};
}

Command m1RestoreCommand() {
    return {
        "m1-restore",
        "m1-restore [--keys FILE] [--key-type A|B] [--size 1k|4k] [--write-block0]\n"
        "             [--write-trailers] [--force] FILE",
        std::string("M1 variant. Writes the blocks of a dump FILE (as m1-dump writes it) to the\n"
                    "M1 card in the field, in one reader session. Block 0 and the sector\n"
                    "trailers are not written unless --write-block0 / --write-trailers say so:\n"
                    "a wrong trailer locks its sector for good. Before the first write every\n"
                    "block is checked: it must lie on the card, and a trailer must have sound\n"
                    "access bits; its keys read as zeros are taken from --keys, so that the\n"
                    "card keeps its keys. A sector's trailer is written after its data\n"
                    "blocks. The dump must come from this card: a dump whose header names\n"
                    "another serial number or size is refused (--force restores it anyway).\n"
                    "Blocks the dump marks - are skipped and named. The first block that\n"
                    "fails ends the restore (exit status 1, saying how many were written).\n"
                    "Progress shows on a terminal.\n") +
            kKeysHelp,
        {"--keys", "--key-type", "--size"},
        {"--write-block0", "--write-trailers", "--force"},
        true,
        runRestore,
        1,
        1};
}

}  // namespace tollrdr::tool

// The reader commands of the tollrdr tool: each opens the reader, makes the
// calls a lane engineer would make by hand and reports their results.
#include "commands.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apdu_script.h"
#include "interrupt.h"
#include "m1_image.h"
#include "secret_file.h"
#include "session.h"
#include "text.h"
#include "tollrdr_sim/meanings.h"
#include "tollrdr_sim/record_text.h"
#include "tool_os.h"

namespace tollrdr::tool {

namespace {
// The library's own variable for its configuration directory.
constexpr const char* kConfigDirVariable = "TOLLRDR_CONFIG_DIR";
}  // namespace

// Loads the reader library and carries out the tool's commands on it, driven by a table of rows
// that pair a name and help text with a function. loadVariant has to come first, since it puts the
// library and the trace tap into the Context that the commands use. A command here checks its
// arguments, builds a Session, opens the reader or the card, passes return codes through the
// Session's checks and writes its results to ctx.report. Arguments are checked before the reader
// is opened, so a usage error leaves the hardware untouched. Errors travel as exceptions:
// UsageError, ToolError or Failure.
std::optional<std::string> CommandArgs::value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// The hook set by loadVariant holds a plain pointer to the follower owned by this object, while
// the report belongs to the Context and may live longer. Clearing the hook before the members go
// keeps later output from calling a follower that no longer exists.
LoadedLibrary::~LoadedLibrary() {
    if (report != nullptr) report->setBeforeOutput(nullptr);
}

std::string configDirectory(const GlobalOptions& global) {
    if (auto own = libraryOwnDirectory(global)) return *own;
    if (global.configDir) return *global.configDir;
    // The directory the environment names for the library, as it would
    // read it: relative to the working directory.
    const char* named = std::getenv(kConfigDirVariable);
    if (named != nullptr && named[0] != '\0') {
        std::error_code ec;
        const auto dir = std::filesystem::absolute(named, ec);
        return ec ? std::string(named) : dir.lexically_normal().string();
    }
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr)
        throw ToolError(std::string("cannot read the working directory: ") + std::strerror(errno));
    std::string dir = cwd;
    std::free(cwd);
    return dir;
}

namespace {
// The working directory belongs to the whole process, so this changes the meaning of every
// relative path used afterwards, in the tool and in the library.
void changeInto(const std::string& dir) {
    if (::chdir(dir.c_str()) != 0) {
        throw ToolError("cannot change into the configuration directory " + dir + ": " +
                        std::strerror(errno));
    }
}
}  // namespace

void loadVariant(Context& ctx, const GlobalOptions& global, LoadedLibrary& out) {
    interrupts::install();
    const std::string path = global.lib ? *global.lib : defaultLibraryPath(global.variant);
    const std::string dir = configDirectory(global);
    changeInto(dir);
    out.tap = std::make_unique<TraceTap>(global.variant, dir, global.verbose >= 2 ? 2 : 1);
    // The library reads its configuration while it loads: from the tap's
    // directory; everything later from the configuration directory.
    changeInto(out.tap->loadDirectory());
    // The tool tells the library its directory by changing into it (the
    // tap's copy while it loads, the configuration directory afterwards):
    // the variable, which the library would read instead, has been taken
    // into account by configDirectory.
    unsetEnvironment(kConfigDirVariable);
    const bool loaded = out.library.load(path);
    changeInto(dir);
    if (!loaded) throw ToolError("cannot load the library: " + out.library.error());
    ctx.library = &out.library;
    ctx.tap = out.tap.get();
    if (global.verbose > 0) {
        out.follower = std::make_unique<TraceFollower>(*out.tap, global.verbose);
        TraceFollower* follower = out.follower.get();
        out.report = &ctx.report;
        ctx.report.setBeforeOutput([follower] { follower->drain(); });
    }
}

namespace {

// The variants export different functions, and a null entry in the Api means the loaded library
// lacks that one. This has to run before the call through such a pointer; it turns what would be a
// crash into a message that names the function, the variant and the library.
void needs(const Context& ctx, bool present, const char* function) {
    if (!present) {
        throw UsageError(std::string(function) + " is not in the " +
                         variantName(ctx.global.variant) + " variant's library (" +
                         ctx.library->path() + ")");
    }
}

// `what` names the argument in the message and the bounds are repeated there: "0" for --socket
// with 1 to 255 gives "bad --socket: 0 (1 to 255)".
long numberArg(const std::string& text, const char* what, long min, long max) {
    auto v = parseNumber(text, min, max);
    if (!v) {
        throw UsageError(std::string("bad ") + what + ": " + text + " (" + std::to_string(min) +
                         " to " + std::to_string(max) + ")");
    }
    return *v;
}

}  // namespace

// The printed field joins the number and its name, while card_type holds the bare number, so a
// reader of the JSON need not take the text apart.
void reportCard(Report& r, int type, const std::string& serial) {
    r.field("card", std::to_string(type) + " " + cardTypeName(type));
    r.root().set("card_type", Json::number(type));
    r.field("serial", serial);
}

// Only a value the user gave is checked against the bounds; the fallback is returned as it is, so
// callers must pass one that lies within them.
long optionNumber(const Context& ctx, const std::string& name, long fallback, long min, long max) {
    auto v = ctx.args.value(name);
    return v ? numberArg(*v, name.c_str(), min, max) : fallback;
}

namespace {

std::vector<uint8_t> hexArg(const std::string& text, const char* what) {
    auto bytes = parseHex(text);
    if (!bytes)
        throw UsageError(std::string("bad ") + what + " (hex digits, two per byte): " + text);
    return *bytes;
}

// Opens the reader and the card in the field; prints the card.
void openCard(Session& s, Report& r) {
    s.openReader();
    std::string serial;
    const int type = s.openCard(serial);
    reportCard(r, type, serial);
}

// The status words apdu and sam-apdu go on after unless --expect says more.
constexpr const char* kDefaultExpect = "9000";

// Sends one hex APDU through JT_CPUCommand or JT_SamCommand.
std::string exchange(Session& s, const std::string& step, const std::string& apdu, int socket) {
    std::string command = apdu;
    std::vector<unsigned char> reply(TOLLRDR_REPLY_TEXT_SIZE, 0);
    int replyLen = 0;
    const int rc =
        socket == 0
            ? s.api().JT_CPUCommand(s.handle(), command.data(), static_cast<int>(command.size()),
                                    reply.data(), &replyLen)
            : s.api().JT_SamCommand(s.handle(), socket, command.data(),
                                    static_cast<int>(command.size()), reply.data(), &replyLen);
    s.check(step, rc);
    if (replyLen < 0 || replyLen > static_cast<int>(reply.size())) replyLen = 0;
    return std::string(reinterpret_cast<const char*>(reply.data()), static_cast<size_t>(replyLen));
}

// Sends every APDU in turn, printing each reply, and lists them under
// "exchanges"; stops with a Failure at the first status word `expect` does
// not allow.
void exchangeAll(Session& s, Report& r, const std::string& step,
                 const std::vector<ScriptApdu>& apdus, int socket, const SwExpectation& expect,
                 const std::string& source = "") {
    Json list = Json::array();
    for (const auto& apdu : apdus) {
        const std::string reply = exchange(s, step, apdu.hex, socket);
        const std::string sw = reply.size() >= 4 ? reply.substr(reply.size() - 4) : reply;
        const std::string data = reply.size() >= 4 ? reply.substr(0, reply.size() - 4) : "";
        // The meaning of a status word other than 9000, from the table.
        const int swValue = sw.size() == 4 && isHexText(sw, 4)
                                ? static_cast<int>(std::strtol(sw.c_str(), nullptr, 16))
                                : -1;
        const std::string meaning = swValue > 0 && swValue != 0x9000
                                        ? sim::meanings::statusWord(static_cast<uint16_t>(swValue))
                                        : "";
        r.line("Sending: " + apdu.hex);
        r.line("Received: " + (data.empty() ? std::string("(no data)") : data) + " (SW " + sw +
               (meaning.empty() ? "" : ": " + meaning) + ")");
        Json item = Json::object()
                        .set("command", Json::string(apdu.hex))
                        .set("data", Json::string(data))
                        .set("sw", Json::string(sw));
        if (!meaning.empty()) item.set("sw_meaning", Json::string(meaning));
        if (apdu.line > 0) item.set("line", Json::number(apdu.line));
        list.push(item);
        r.root().set("exchanges", list);
        if (!expect.matches(sw)) {
            const std::string where =
                apdu.line > 0 ? " at line " + std::to_string(apdu.line) + " of " + source : "";
            Failure f(step, swValue,
                      "status word " + sw + (meaning.empty() ? "" : " (" + meaning + ")") +
                          " is not the expected " + expect.text() + ": stopped" + where);
            f.lastError = s.api().JT_GetLastError(s.handle());
            throw f;
        }
    }
    r.root().set("exchanges", list);
}

// Checks all the arguments before returning, so a bad third APDU means the first two are not sent
// either. The line number stays 0, which tells exchangeAll to leave it out of the report and of
// the failure message.
std::vector<ScriptApdu> apduArgs(const Context& ctx, const char* usage) {
    if (ctx.args.positional.empty()) throw UsageError(std::string("usage: tollrdr ") + usage);
    std::vector<ScriptApdu> out;
    for (const auto& a : ctx.args.positional) {
        ScriptApdu apdu;
        if (auto problem = apduProblem(a, apdu.hex)) {
            throw UsageError("bad APDU " + a + ": " + *problem);
        }
        out.push_back(apdu);
    }
    return out;
}

// Everything on a descriptor up to its end, read so that a signal ends the
// wait for a person typing.
std::string readInput(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        // Waits in slices of one second. A slice without input merely starts the next, so there is
        // no overall time limit for someone typing.
        if (!interrupts::waitReadable(fd,
                                      std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
            continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw ToolError(std::string("cannot read standard input: ") + std::strerror(errno));
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
        // The limit is 16 MiB, 16777216 bytes, and keeps an endless stream from filling memory. It
        // is tested after the append, so text can pass it by at most one buffer of 4096 bytes.
        if (text.size() > (16u << 20)) throw ToolError("standard input holds more than a script");
    }
}

// The APDUs of --script FILE (or - for standard input), read and checked
// whole before the card is opened.
std::vector<ScriptApdu> scriptApdus(const std::string& file) {
    if (file == "-") {
        std::istringstream in(readInput(STDIN_FILENO));
        return parseApduScript(in, "standard input");
    }
    std::ifstream in(file);
    if (!in) throw ToolError("cannot read the script " + file + ": " + std::strerror(errno));
    return parseApduScript(in, file);
}

// ---- the commands ----

int runInfo(Context& ctx) {
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    Report& r = ctx.report;
    char version[100] = {};
    s.api().JT_GetVersion(version, sizeof version);
    r.field("library", version);
    r.field("variant", variantName(ctx.global.variant));
    r.field("port", ctx.global.port);
    r.field("handle", s.openReader());
    char id[100] = {};
    char iface[100] = {};
    s.check("JT_ReaderVersion",
            s.api().JT_ReaderVersion(s.handle(), id, sizeof id, iface, sizeof iface));
    // The reader's texts are GBK, as the library's own.
    r.field("reader", gbkToUtf8(id));
    r.field("interface", gbkToUtf8(iface));
    int status = 0;
    s.api().JT_GetStatus(s.handle(), &status);
    r.field("status", status);
    return 0;
}

int runWaitCard(Context& ctx) {
    const long timeoutMs = optionNumber(ctx, "--timeout", 10000, 0, 86400000);
    const long intervalMs = optionNumber(ctx, "--interval", 100, 10, 60000);
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    s.openReader();
    // The steady clock does not jump when the system time is set, so the wait keeps its length.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::string serial;
        const int type = s.tryOpenCard(serial);
        if (type >= 0) {
            reportCard(ctx.report, type, serial);
            return 0;
        }
        // -1 means no card yet and keeps the loop polling; other negative results are handed to
        // s.check as errors of the reader.
        if (type != -1) s.check("JT_OpenCard", type);
        // Gives up as soon as the next poll would fall after the deadline instead of sleeping up
        // to it. Leaving aside the time the calls take, --timeout 250 with --interval 100 polls at
        // 0, 100 and 200 ms and ends there; --timeout 0 polls exactly once.
        if (std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs) > deadline) {
            throw Failure("wait-card", -1,
                          "no card in the field within " + std::to_string(timeoutMs) + " ms");
        }
        interrupts::sleepFor(std::chrono::milliseconds(intervalMs));
    }
}

int runApdu(Context& ctx) {
    const auto script = ctx.args.value("--script");
    if (script && !ctx.args.positional.empty()) {
        throw UsageError("give either APDUs or --script FILE, not both");
    }
    const auto expectText = ctx.args.value("--expect");
    // Both forms stop at the first status word other than 9000 unless told
    // otherwise (--expect any sends every APDU).
    const SwExpectation expect = SwExpectation::parse(expectText.value_or(kDefaultExpect));
    const auto apdus = script ? scriptApdus(*script) : apduArgs(ctx, "apdu HEX [HEX...]");
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    openCard(s, ctx.report);
    exchangeAll(s, ctx.report, "JT_CPUCommand", apdus, 0, expect,
                script && *script == "-" ? "standard input" : script.value_or(""));
    return 0;
}

int runSamReset(Context& ctx) {
    const int socket = static_cast<int>(optionNumber(ctx, "--socket", 1, 1, 255));
    const int protocol = static_cast<int>(optionNumber(ctx, "--protocol", 0, 0, 255));
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    s.openReader();
    s.check("JT_SamReset", s.api().JT_SamReset(s.handle(), socket, protocol));
    ctx.report.field("socket", socket);
    ctx.report.field("reset", "ok");
    return 0;
}

int runSamApdu(Context& ctx) {
    const auto apdus = apduArgs(ctx, "sam-apdu [--socket N] HEX [HEX...]");
    const int socket = static_cast<int>(optionNumber(ctx, "--socket", 1, 1, 255));
    const auto expectText = ctx.args.value("--expect");
    const SwExpectation expect = SwExpectation::parse(expectText.value_or(kDefaultExpect));
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    s.openReader();
    ctx.report.field("socket", socket);
    exchangeAll(s, ctx.report, "JT_SamCommand", apdus, socket, expect);
    return 0;
}

// The four words stand for the library's constants. Other text has to be a number, which is passed
// on unchanged, so values without a word of their own can be sent too.
unsigned char ledValue(const std::string& text) {
    if (text == "on") return TOLLRDR_LED_ON;
    if (text == "off") return TOLLRDR_LED_OFF;
    if (text == "flash") return TOLLRDR_LED_FLASH;
    if (text == "keep") return TOLLRDR_LED_KEEP;
    return static_cast<unsigned char>(
        numberArg(text, "LED value (on, off, flash, keep or 0-255)", 0, 255));
}

int runLed(Context& ctx) {
    const auto& p = ctx.args.positional;
    // Indexing without a size check relies on the row for led in buildCommands, which sets both
    // the least and the greatest number of arguments to 3.
    const unsigned char red = ledValue(p[0]), green = ledValue(p[1]), blue = ledValue(p[2]);
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    s.openReader();
    s.check("JT_LEDDisplay", s.api().JT_LEDDisplay(s.handle(), red, green, blue));
    ctx.report.field("red", p[0]);
    ctx.report.field("green", p[1]);
    ctx.report.field("blue", p[2]);
    return 0;
}

int runBeep(Context& ctx) {
    // The upper bound of 255 is what the unsigned char in the call below can hold; a larger count
    // would wrap around.
    const int times = static_cast<int>(optionNumber(ctx, "--times", 1, 1, 255));
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    s.openReader();
    s.check("JT_AudioControl",
            s.api().JT_AudioControl(s.handle(), static_cast<unsigned char>(times), 0));
    ctx.report.field("beeps", times);
    return 0;
}

// Keys are loaded for a sector, but reads and writes address a block, so both numbers are kept;
// sector is derived from block and has to follow it if block changes.
struct M1Target {
    int keyType;  // 0 key A, 1 key B
    int block;
    int sector;
};

// The sector key: --key HEX, --keys FILE (the sector table of the dump
// commands: the block picks its sector) or --key-file FILE (one key: the
// file may hold a line break and comment lines starting with #).
std::string m1Key(const Context& ctx, const M1Target& t) {
    auto key = ctx.args.value("--key");
    auto file = ctx.args.value("--key-file");
    auto table = ctx.args.value("--keys");
    if (int(key.has_value()) + int(file.has_value()) + int(table.has_value()) > 1)
        throw UsageError("give one of --key, --keys and --key-file");
    std::string text;
    if (key) {
        text = *key;
    } else if (file) {
        text = *file;  // main() has already replaced the path by the file's key line
    } else if (table) {
        TSecretBytes bytes;
        readKeyFile(*table, bytes);
        const m1::KeyTable keys =
            m1::KeyTable::parse(std::string_view(bytes.bytes.data(), bytes.bytes.size()), *table);
        if (!keys.known(t.sector, t.keyType)) {
            throw ToolError(*table + " has no key " + (t.keyType == 0 ? "A" : "B") +
                            " for sector " + std::to_string(t.sector) + " (block " +
                            std::to_string(t.block) + ")");
        }
        text = keys.key(t.sector, t.keyType);
    } else {
        text = "FFFFFFFFFFFF";  // the transport key of a fresh card
    }
    if (!isHexText(text, 12)) {
        wipe(text);
        if (file) throw ToolError("the key in the key file is not 12 hex digits");
        throw UsageError("an M1 key is 12 hex digits");
    }
    return text;
}

M1Target m1Target(const Context& ctx, const std::string& blockText) {
    M1Target t{};
    const std::string type = ctx.args.value("--key-type").value_or("A");
    if (type == "A" || type == "a") {
        t.keyType = 0;
    } else if (type == "B" || type == "b") {
        t.keyType = 1;
    } else {
        throw UsageError("--key-type is A or B");
    }
    t.block = static_cast<int>(numberArg(blockText, "block number", 0, 255));
    t.sector = m1::sectorOf(t.block);
    return t;
}

// Opens the card and loads the key; the key is wiped whatever happens.
void m1Prepare(Session& s, Context& ctx, const M1Target& t, std::string& key) {
    int rc;
    try {
        needs(ctx, s.api().JT_LoadKey != nullptr, "JT_LoadKey");
        openCard(s, ctx.report);
        rc = s.api().JT_LoadKey(s.handle(), t.keyType, t.sector, key.data());
    } catch (...) {
        wipe(key);  // also when no card is in the field
        throw;
    }
    wipe(key);
    s.check("JT_LoadKey", rc);
}

int runM1Read(Context& ctx) {
    const M1Target t = m1Target(ctx, ctx.args.positional[0]);
    std::string key = m1Key(ctx, t);
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    m1Prepare(s, ctx, t, key);
    char data[33] = {};
    s.check("JT_ReadBlock", s.api().JT_ReadBlock(s.handle(), t.keyType, t.block, data));
    ctx.report.field("block", t.block);
    ctx.report.field("data", data);
    return 0;
}

// Block 0 and the sector trailers are written only when asked for, as
// m1-restore does: a trailer whose access bits disagree with their inverted
// copy locks its sector for good, so it is refused even then.
void checkM1Write(const Context& ctx, const M1Target& t, const m1::Block& data) {
    if (t.block == 0 && !ctx.args.flag("--write-block0")) {
        throw UsageError(
            "block 0 is the manufacturer block: it is written only with --write-block0");
    }
    if (m1::isTrailer(t.block)) {
        if (!ctx.args.flag("--write-trailers")) {
            throw UsageError("block " + std::to_string(t.block) + " is the trailer of sector " +
                             std::to_string(t.sector) +
                             " (its keys and access bits): it is written only with "
                             "--write-trailers");
        }
        if (auto problem = m1::accessBitsProblem(data)) {
            throw ToolError("the trailer of sector " + std::to_string(t.sector) +
                            " is not written: " + *problem);
        }
    }
}

int runM1Write(Context& ctx) {
    const M1Target t = m1Target(ctx, ctx.args.positional[0]);
    std::string data = ctx.args.positional[1];
    const auto block = m1::parseBlock(data);
    if (!block) throw UsageError("block data is 32 hex digits");
    checkM1Write(ctx, t, *block);
    std::string key = m1Key(ctx, t);
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    m1Prepare(s, ctx, t, key);
    s.check("JT_WriteBlock", s.api().JT_WriteBlock(s.handle(), t.keyType, t.block, data.data()));
    ctx.report.field("block", t.block);
    ctx.report.field("written", sim::hexText(*parseHex(data)));
    return 0;
}

// Opens the pass card and reads its identity (the authentication needs it).
void readIdentity(Session& s, Context& ctx) {
    needs(ctx, s.api().read_cpc_mf != nullptr, "read_cpc_mf");
    openCard(s, ctx.report);
    // The master file has to be current before read_cpc_mf can read from it, so this call cannot
    // move below the next one.
    s.checkCard("SelectMF", s.api().SelectMF(s.handle()));
    unsigned char issuer[8], appNo[8], byte16[1], bytes17[4], bytes21[4], sf0[1], sf1[1];
    s.checkCard("read_cpc_mf",
                s.api().read_cpc_mf(s.handle(), issuer, appNo, byte16, bytes17, bytes21, sf0, sf1));
    using sim::hexText;
    Report& r = ctx.report;
    r.field("issuer", hexText(issuer, sizeof issuer));
    r.field("app-number", hexText(appNo, sizeof appNo));
    r.field("byte16", hexText(byte16, sizeof byte16));
    r.field("bytes17", hexText(bytes17, sizeof bytes17));
    r.field("bytes21", hexText(bytes21, sizeof bytes21));
    // Joins two single bytes into one field: 01 and 00 are shown as 0100.
    r.field("sf2", hexText(sf0, sizeof sf0) + hexText(sf1, sizeof sf1));
}

int runCpcReadMf(Context& ctx) {
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    readIdentity(s, ctx);
    return 0;
}

int runCpcAuth(Context& ctx) {
    const std::string how = ctx.args.positional[0];
    // Refused before the reader is opened, so that the else branch further down can only mean
    // soft.
    if (how != "psam" && how != "soft") throw UsageError("cpc-auth takes psam or soft");
    const int socket = static_cast<int>(optionNumber(ctx, "--socket", 2, 1, 255));
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    readIdentity(s, ctx);
    if (how == "psam") {
        // The PSAM must be reset before it can answer psamStartUp, and card_extend_auth builds on
        // that start-up, so the three calls keep this order. The socket number is passed to the
        // reset alone; the other two calls get just the handle. For soft, --socket is
        // range-checked but otherwise unused.
        s.check("JT_SamReset", s.api().JT_SamReset(s.handle(), socket, 0));
        s.checkCard("psamStartUp", s.api().psamStartUp(s.handle()));
        s.checkCard("card_extend_auth", s.api().card_extend_auth(s.handle()));
    } else {
        s.checkCard("card_extend_auth2", s.api().card_extend_auth2(s.handle()));
    }
    ctx.report.field("auth", how + " ok");
    return 0;
}

// One row ties the name used on the command line to a file id, a default length and the two
// library functions for that file. The pointers to Api members let runCpcRead and runCpcWrite pick
// the function at run time, which works because the four read functions share one signature and
// the four write functions another.
struct CpcFile {
    const char* name;
    uint16_t id;
    int defaultLength;
    const char* function;  // what follows read_cpc_ and write_cpc_ in its functions' names
    decltype(&::read_cpc_tracefile) Api::*read;
    decltype(&::write_cpc_tracefile) Api::*write;

    std::string idText() const {
        // High byte first, whatever the byte order of the machine: 0xEF01 becomes the bytes EF and
        // 01.
        const uint8_t bytes[] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        return sim::hexText(bytes, sizeof bytes);
    }
};

// A new file needs a row here, and its name also in the message of cpcFile and in the help texts
// of cpc-read and cpc-write, which spell the names out.
const CpcFile kCpcFiles[] = {
    {"ex", 0xEF01, 16, "exfile", &Api::read_cpc_exfile, &Api::write_cpc_exfile},
    {"trace", 0xEF02, 512, "tracefile", &Api::read_cpc_tracefile, &Api::write_cpc_tracefile},
    {"ef03", 0xEF03, 16, "ef03", &Api::read_cpc_ef03, &Api::write_cpc_ef03},
    {"fee", 0xEF04, 512, "feeinfo", &Api::read_cpc_feeinfo, &Api::write_cpc_feeinfo},
};

// The reference points into the constant table, so it stays valid for the whole run. Names are
// compared exactly, so "EX" is unknown.
const CpcFile& cpcFile(const std::string& name) {
    for (const auto& f : kCpcFiles) {
        if (name == f.name) return f;
    }
    throw UsageError("unknown pass-card file " + name + " (ex, trace, ef03 or fee)");
}

// The library's rule for the pass-card files: every byte below offset
// 0x8000 (P1 P2 carry 15 bits), one write at most 255 bytes.
void checkCpcRange(int offset, size_t length, bool write) {
    if (write && length > 255) throw UsageError("a pass-card write is at most 255 bytes");
    // The sum is the offset just past the last byte and may equal 0x8000: offset 32767 with length
    // 1 gives 32768 and passes, with length 2 it is refused. Both parts are widened first, so a
    // huge length cannot overflow an int.
    if (static_cast<long long>(offset) + static_cast<long long>(length) > 0x8000) {
        throw UsageError("--offset plus the length passes the last offset 32767");
    }
}

// Opens the card and makes the application directory current.
void openCpcDirectory(Session& s, Context& ctx) {
    // Only SelectDF is looked up here. The application directory has to be current before the read
    // and write functions of the file table are called.
    needs(ctx, s.api().SelectDF != nullptr, "SelectDF");
    openCard(s, ctx.report);
    s.checkCard("SelectDF", s.api().SelectDF(s.handle()));
}

int runCpcRead(Context& ctx) {
    const CpcFile& f = cpcFile(ctx.args.positional[0]);
    const int offset = static_cast<int>(optionNumber(ctx, "--offset", 0, 0, 32767));
    // The default depends on the file, 16 or 512 bytes, so the row must be found before this line.
    // A given length may go up to 4096 whatever the file.
    const int length = static_cast<int>(optionNumber(ctx, "--length", f.defaultLength, 1, 4096));
    checkCpcRange(offset, static_cast<size_t>(length), false);
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    openCpcDirectory(s, ctx);
    // Sized to exactly the length asked for, and the whole buffer is reported, because the read
    // function is given that length and returns no shorter count to this code.
    std::vector<unsigned char> buf(static_cast<size_t>(length), 0);
    // Puts the name of the called function together for error messages: "read_cpc_" and
    // "tracefile" for trace. The row's function text and its pointers therefore have to name the
    // same function.
    s.checkCard(std::string("read_cpc_") + f.function,
                (s.api().*f.read)(s.handle(), offset, buf.data(), length));
    ctx.report.field("file", f.idText());
    ctx.report.field("offset", offset);
    ctx.report.field("data", sim::hexText(buf.data(), buf.size()));
    return 0;
}

int runCpcWrite(Context& ctx) {
    const CpcFile& f = cpcFile(ctx.args.positional[0]);
    std::vector<uint8_t> data = hexArg(ctx.args.positional[1], "data");
    const int offset = static_cast<int>(optionNumber(ctx, "--offset", 0, 0, 32767));
    // Runs on the decoded bytes, not on the hex text: 510 digits are 255 bytes and just pass the
    // write limit.
    checkCpcRange(offset, data.size(), true);
    Session s(*ctx.library, ctx.global.port, ctx.tap);
    openCpcDirectory(s, ctx);
    s.checkCard(std::string("write_cpc_") + f.function,
                (s.api().*f.write)(s.handle(), offset, data.data(), static_cast<int>(data.size())));
    ctx.report.field("file", f.idText());
    ctx.report.field("offset", offset);
    // Reports the number of bytes written, not the data itself; the wider type picks a signed
    // number for the size_t.
    ctx.report.field("written", static_cast<long long>(data.size()));
    return 0;
}

std::vector<Command> buildCommands() {
    std::vector<Command> c;
    c.push_back({"info",
                 "info",
                 "Opens the reader and prints the library version, the reader's identification\n"
                 "(JT_ReaderVersion), the interface version and the reader status.\n",
                 {},
                 {},
                 true,
                 runInfo,
                 0,
                 0});
    c.push_back({"wait-card",
                 "wait-card [--timeout MS] [--interval MS]",
                 "Polls with JT_OpenCard until a card is in the field and prints its type and\n"
                 "serial number. --timeout (default 10000 ms) ends the wait with exit status 1;\n"
                 "--interval is the time between polls (default 100 ms).\n",
                 {"--timeout", "--interval"},
                 {},
                 true,
                 runWaitCard,
                 0,
                 0});
    c.push_back({"apdu",
                 "apdu HEX [HEX...] | apdu --script FILE|- [--expect SW[,SW...]]",
                 "Opens the card in the field and sends each APDU to it (JT_CPUCommand), printing\n"
                 "the reply data and the status word. --script takes the APDUs from FILE (- for\n"
                 "standard input): one per line, bytes together or apart, # starts a comment;\n"
                 "the whole script is checked before the first APDU is sent. --expect lists the\n"
                 "status words that let the run go on (four hex digits, X for any digit, or\n"
                 "any; default 9000, for APDUs on the command line and a script alike); the\n"
                 "first other one stops it with exit status 1. A status word other than 9000\n"
                 "is printed with its meaning (6A82: file not found).\n",
                 {"--script", "--expect"},
                 {},
                 true,
                 runApdu,
                 0,
                 SIZE_MAX});
    c.push_back({"sam-reset",
                 "sam-reset [--socket N] [--protocol N]",
                 "Resets the SAM in socket N (default 1) with JT_SamReset.\n",
                 {"--socket", "--protocol"},
                 {},
                 true,
                 runSamReset,
                 0,
                 0});
    c.push_back({"sam-apdu",
                 "sam-apdu [--socket N] [--expect SW[,SW...]] HEX [HEX...]",
                 "Sends each APDU to the SAM in socket N (default 1) with JT_SamCommand;\n"
                 "--expect as for apdu.\n",
                 {"--socket", "--expect"},
                 {},
                 true,
                 runSamApdu,
                 1,
                 SIZE_MAX});
    c.push_back({"led",
                 "led RED GREEN BLUE",
                 "Sets the three LEDs with JT_LEDDisplay; each value is on, off, flash, keep or a\n"
                 "number (1 on, 2 off, 3 flash, 5 keep).\n",
                 {},
                 {},
                 true,
                 runLed,
                 3,
                 3});
    c.push_back({"beep",
                 "beep [--times N]",
                 "Sounds the buzzer N times (default 1) with JT_AudioControl.\n",
                 {"--times"},
                 {},
                 true,
                 runBeep,
                 0,
                 0});
    c.push_back({"m1-read",
                 "m1-read [--key HEX | --keys FILE | --key-file FILE] [--key-type A|B] BLOCK",
                 "M1 variant. Opens the M1 card, loads the sector key of BLOCK (JT_LoadKey) and\n"
                 "reads the block (JT_ReadBlock). The key is 12 hex digits: --key HEX; --keys\n"
                 "FILE, the sector table of m1-dump (the block picks its sector); or --key-file\n"
                 "FILE, the first line of FILE that is not a comment. A file keeps the key off\n"
                 "the command line and must be a regular file only its owner may read (chmod\n"
                 "600). Without any the transport key FFFFFFFFFFFF is used. Key A by default.\n"
                 "BLOCK is decimal (leading zeros allowed: 017 is block 17), or hex with 0x.\n",
                 {"--key", "--key-file", "--keys", "--key-type"},
                 {},
                 true,
                 runM1Read,
                 1,
                 1});
    c.push_back({"m1-write",
                 "m1-write [--key HEX | --keys FILE | --key-file FILE] [--key-type A|B]\n"
                 "           [--write-block0] [--write-trailers] BLOCK DATA",
                 "M1 variant. As m1-read, then writes 32 hex digits of DATA to the block\n"
                 "(JT_WriteBlock). Block 0 is written only with --write-block0 and a sector\n"
                 "trailer only with --write-trailers, as m1-restore does; a trailer whose\n"
                 "access bits do not agree with their inverted copy is refused even then (it\n"
                 "would lock the sector for good). Nothing is sent before these checks.\n",
                 {"--key", "--key-file", "--keys", "--key-type"},
                 {"--write-block0", "--write-trailers"},
                 true,
                 runM1Write,
                 2,
                 2});
    c.push_back({"cpc-read-mf",
                 "cpc-read-mf",
                 "CPC variant. Opens the pass card and reads its identity and short file 2\n"
                 "(SelectMF, read_cpc_mf).\n",
                 {},
                 {},
                 true,
                 runCpcReadMf,
                 0,
                 0});
    c.push_back({"cpc-auth",
                 "cpc-auth psam|soft [--socket N]",
                 "CPC variant. Reads the pass card's identity, then authenticates to the card:\n"
                 "psam resets the PSAM in socket N (default 2) and runs psamStartUp and\n"
                 "card_extend_auth; soft runs card_extend_auth2. Both need the key file\n"
                 "cpckeys.ini in the configuration directory.\n",
                 {"--socket"},
                 {},
                 true,
                 runCpcAuth,
                 1,
                 1});
    c.push_back({"cpc-read",
                 "cpc-read ex|trace|ef03|fee [--offset N] [--length N]",
                 "CPC variant. Opens the pass card, selects the application directory and reads\n"
                 "a file: ex (EF01), trace (EF02), ef03 (EF03) or fee (EF04). --length defaults\n"
                 "to 512 for trace and fee and to 16 otherwise.\n",
                 {"--offset", "--length"},
                 {},
                 true,
                 runCpcRead,
                 1,
                 1});
    c.push_back({"cpc-write",
                 "cpc-write ex|trace|ef03|fee [--offset N] HEX",
                 "CPC variant. As cpc-read, then writes the bytes of HEX at the offset.\n",
                 {"--offset"},
                 {},
                 true,
                 runCpcWrite,
                 2,
                 2});
    c.push_back(doctorCommand());
    c.push_back(portsCommand());
    c.push_back(monitorCommand());
    c.push_back(m1DumpCommand());
    c.push_back(m1RestoreCommand());
    c.push_back(traceCommand());
    c.push_back(demoCommand());
    return c;
}

}  // namespace

const std::vector<Command>& commands() {
    // Built on the first call and not changed afterwards, so the pointers findCommand hands out
    // stay valid until the program ends. C++ guarantees that this initialisation runs once even if
    // several threads arrive together.
    static const std::vector<Command> kCommands = buildCommands();
    return kCommands;
}

// Compares the full name exactly, without abbreviations or case folding. An unknown name gives
// nullptr, which the caller has to test before using the result.
const Command* findCommand(const std::string& name) {
    for (const auto& c : commands()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

}  // namespace tollrdr::tool

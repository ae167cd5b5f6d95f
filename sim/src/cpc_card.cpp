// The simulated pass card (see cpc_card.h).
#include "tollrdr_sim/cpc_card.h"

#include <algorithm>
#include <cctype>

#include "cpc_crypto.h"
#include "iso7816.h"
#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/psam.h"
#include "tollrdr_sim/reader_model.h"

namespace tollrdr::sim {
namespace {

using namespace iso;

// Models a pass card as a map of elementary files under two directories, plus a session of current
// directory, current file, challenge and authentication result. Commands reach the files by two
// routes: apdu dispatches ISO commands that depend on the session, while handleRequest serves
// block reads and writes that name the file themselves and leave the session alone. The public
// methods take the mutex and the helpers behind them expect it held. Opening or deselecting the
// card resets the session but keeps the file contents.
constexpr size_t kIdentityMinBytes = 30;
constexpr size_t kBlockBytes = 16;
constexpr uint8_t kSfiFlag = 0x80;

// The "cpc" kind of the tollrdr-sim program: a pass card personalised with
// the simulator's test root key, and a PSAM in the socket the library uses by
// default (CPC socket 2, sent as 1).
const CardKindRegistration kCpcKind{
    "cpc", "a pass card, and a PSAM in socket 2 (simulator test keys)", [](ReaderModel& m) {
        // These 25 bytes grow to 30 with zeros in the constructor. The card key depends on bytes
        // 0-3 (01 to 04) and 8-15 (11 to 18), so changing any of those changes the key.
        const Bytes identity = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11,
                                0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x01, 0x20,
                                0x26, 0x01, 0x01, 0x20, 0x30, 0x12, 0x31};
        m.insertCard(std::make_shared<CpcCard>(identity, kSimCpcRootKey));
        m.insertSam(1, std::make_shared<Psam>(kSimCpcStartUpKey, kSimCpcRootKey));
    }};

struct NamedFile {
    const char* name;
    uint16_t id;
};
// This one table serves both lookups and the printed list. Names must be in upper case, because
// fileByName raises its input to upper case before comparing.
constexpr NamedFile kFileNames[] = {
    {"EF01", CpcCard::kExFile},  {"EF02", CpcCard::kTraceFile},   {"EF03", CpcCard::kEf03},
    {"EF04", CpcCard::kFeeFile}, {"SF1", CpcCard::kIdentityFile}, {"SF2", CpcCard::kShortFile2},
};

// Fills a short identity with zeros up to 30 bytes; a longer one keeps its length.
Bytes padded(Bytes identity) {
    if (identity.size() < kIdentityMinBytes) identity.resize(kIdentityMinBytes, 0);
    return identity;
}

}  // namespace

std::optional<uint16_t> CpcCard::fileByName(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const NamedFile& f : kFileNames) {
        if (upper == f.name) return f.id;
    }
    return std::nullopt;
}

std::optional<std::string> CpcCard::nameOfFile(uint16_t fileId) {
    for (const NamedFile& f : kFileNames) {
        if (fileId == f.id) return std::string(f.name);
    }
    return std::nullopt;
}

std::string CpcCard::fileNames() {
    std::string out;
    for (const NamedFile& f : kFileNames) out += (out.empty() ? "" : ", ") + std::string(f.name);
    return out;
}

CpcCard::CpcCard(Bytes identity, const Key& rootKey, std::array<uint8_t, 4> serial)
    : serial_(serial), rootKey_(rootKey) {
    // Each entry gives the parent directory, the short identifier and the contents. Short
    // identifiers repeat between directories (1 is used in both), so a lookup must match the
    // directory as well.
    files_[kIdentityFile] = Ef{kMasterFile, 1, padded(std::move(identity))};
    files_[kShortFile2] = Ef{kMasterFile, 2, Bytes(2, 0)};
    files_[kExFile] = Ef{kAppDirectory, 1, Bytes(256, 0)};
    files_[kTraceFile] = Ef{kAppDirectory, 2, Bytes(512, 0)};
    files_[kEf03] = Ef{kAppDirectory, 3, Bytes(256, 0)};
    files_[kFeeFile] = Ef{kAppDirectory, 4, Bytes(512, 0)};
}

// The card key is not stored but derived at each use, so a new root key counts from the next
// authentication on. The current session is left as it is.
void CpcCard::personalise(const Key& rootKey) {
    std::lock_guard lock(mutex_);
    rootKey_ = rootKey;
}

CpcCard::Key CpcCard::cardKey() const {
    std::lock_guard lock(mutex_);
    return cpc::cardKey(rootKey_, files_.at(kIdentityFile).data);
}

void CpcCard::setCardClass(uint16_t cardClass) {
    std::lock_guard lock(mutex_);
    cardClass_ = cardClass;
}

void CpcCard::setOpenAnswer(uint8_t requestCode, OpenAnswer answer) {
    std::lock_guard lock(mutex_);
    openAnswers_[requestCode] = answer;
}

Bytes CpcCard::file(uint16_t fileId) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(fileId);
    return it == files_.end() ? Bytes{} : it->second.data;
}

// The new contents also set the file's size, which later reads and updates are checked against. An
// unknown identifier is ignored: no file is created.
void CpcCard::setFile(uint16_t fileId, Bytes contents) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(fileId);
    if (it == files_.end()) return;
    it->second.data = fileId == kIdentityFile ? padded(std::move(contents)) : std::move(contents);
}

// Sets every byte to zero, so the old contents are lost even when the size stays the same.
void CpcCard::setFileSize(uint16_t fileId, size_t size) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(fileId);
    if (it != files_.end()) it->second.data.assign(size, 0);
}

void CpcCard::setNextChallenge(std::array<uint8_t, 8> challenge) {
    std::lock_guard lock(mutex_);
    challenge_.setNext(challenge);
}

std::optional<std::array<uint8_t, 8>> CpcCard::lastChallenge() const {
    std::lock_guard lock(mutex_);
    return challenge_.last();
}

bool CpcCard::authenticated() const {
    std::lock_guard lock(mutex_);
    return authenticated_;
}

uint16_t CpcCard::currentDirectory() const {
    std::lock_guard lock(mutex_);
    return directory_;
}

OpenAnswer CpcCard::openAnswer(uint8_t requestCode) {
    std::lock_guard lock(mutex_);
    endSession();  // activation starts a fresh session
    // An answer set by setOpenAnswer is returned exactly as given, without this card's serial or
    // class filled in. The session has been reset by then in either case.
    if (auto it = openAnswers_.find(requestCode); it != openAnswers_.end()) return it->second;
    OpenAnswer a;
    a.serial = serial_;
    if (requestCode == request::kOpenCardExtended) {
        a.cardClass = cardClass_;
    } else if (requestCode == request::kOpenCardM1) {
        a.returnCode = kOpenedProcessorCard;
    }
    return a;
}

void CpcCard::deselect() {
    std::lock_guard lock(mutex_);
    endSession();
}

// Takes no lock itself, so call it with mutex_ held.
void CpcCard::endSession() {
    directory_ = kMasterFile;
    currentEf_.reset();
    challenge_.drop();
    authenticated_ = false;
}

ApduResponse CpcCard::apdu(const Bytes& command) {
    // intercept runs before the lock is taken. If it returns a response, the command ends there
    // and the files and session are not consulted.
    if (auto own = intercept(command)) return *own;
    std::lock_guard lock(mutex_);
    return answerLocked(command);
}

ApduResponse CpcCard::answerLocked(const Bytes& command) {
    // The select, read and update handlers index bytes 2 to 4 without checking the size, so this
    // test must stay ahead of the dispatch.
    if (command.size() < 5) return ApduResponse::status(kSwWrongLength);
    if (command[0] != kClaIso) return ApduResponse::status(kSwClaNotSupported);
    switch (command[1]) {
        case kInsSelect:
            return select(command);
        case kInsReadBinary:
            return readBinary(command);
        case kInsUpdateBinary:
            return updateBinary(command);
        case kInsGetChallenge:
            return challenge_.get(command);
        case kInsExternalAuth:
            // The key comes from the identity file as it is now, so a setFile on that file changes
            // which answer is accepted. The result goes straight into authenticated_.
            return challenge_.authenticate(command, kExternalAuthKeyId,
                                           cpc::cardKey(rootKey_, files_.at(kIdentityFile).data),
                                           authenticated_);
        default:
            return ApduResponse::status(kSwInsNotSupported);
    }
}

ApduResponse CpcCard::select(const Bytes& command) {
    if (command[2] != 0 || command[3] != 0) return ApduResponse::status(kSwWrongP1P2);
    if (!hasData(command, 2)) return ApduResponse::status(kSwWrongLength);
    const uint16_t id = wordAt(command, 5);
    if (id == kMasterFile || id == kAppDirectory) {
        directory_ = id;
        currentEf_.reset();
        return ApduResponse::status(kSwOk);
    }
    // Only files of the application directory can be selected by identifier, and only while that
    // directory is current. Those under the master file are reached by short identifier instead. A
    // failed select keeps the previous directory and file.
    auto it = files_.find(id);
    if (it == files_.end() || it->second.directory != kAppDirectory ||
        directory_ != kAppDirectory) {
        return ApduResponse::status(kSwFileNotFound);
    }
    currentEf_ = id;
    return ApduResponse::status(kSwOk);
}

// Finds the file and offset that P1 and P2 name. With the top bit of P1 set, its low five bits are
// a short identifier and P2 is the offset: 81 10 means file 1, offset 16. Otherwise both bytes
// form an offset into the current file: 01 10 means offset 272. On failure it returns null and
// sets sw; on success sw is untouched.
CpcCard::Ef* CpcCard::addressedFile(const Bytes& command, size_t& offset, uint16_t& sw) {
    const uint8_t p1 = command[2];
    if (p1 & kSfiFlag) {
        if (p1 & 0x60) {
            sw = kSwWrongP1P2;
            return nullptr;
        }
        const uint8_t sfi = p1 & 0x1F;
        for (auto& [id, ef] : files_) {
            if (ef.directory == directory_ && ef.sfi == sfi) {
                // Addressing by short identifier also makes the file current, even if the caller
                // then rejects the offset.
                currentEf_ = id;
                offset = command[3];
                return &ef;
            }
        }
        sw = kSwFileNotFound;
        return nullptr;
    }
    if (!currentEf_) {
        sw = kSwNoCurrentEf;
        return nullptr;
    }
    offset = static_cast<size_t>(p1) << 8 | command[3];
    return &files_.at(*currentEf_);
}

ApduResponse CpcCard::readBinary(const Bytes& command) {
    if (command.size() != 5) return ApduResponse::status(kSwWrongLength);
    size_t offset = 0;
    uint16_t sw = kSwOk;
    Ef* ef = addressedFile(command, offset, sw);
    if (!ef) return ApduResponse::status(sw);
    // This must come before the subtraction below, which would wrap for an offset past the end.
    if (offset >= ef->data.size()) return ApduResponse::status(kSwOffsetOutside);
    // A length byte of 0 asks for 256 bytes. A read that meets the end returns what is there: 16
    // bytes wanted at offset 250 of a 256-byte file give 6 bytes and kSwEndOfFile.
    const size_t want = command[4] == 0 ? 256 : command[4];
    const size_t n = std::min(want, ef->data.size() - offset);
    Bytes data(ef->data.begin() + offset, ef->data.begin() + offset + n);
    return ApduResponse::status(n < want ? kSwEndOfFile : kSwOk, std::move(data));
}

ApduResponse CpcCard::updateBinary(const Bytes& command) {
    const size_t lc = command[4];
    if (!hasData(command, lc)) return ApduResponse::status(kSwWrongLength);
    size_t offset = 0;
    uint16_t sw = kSwOk;
    Ef* ef = addressedFile(command, offset, sw);
    if (!ef) return ApduResponse::status(sw);
    if (offset >= ef->data.size() && lc > 0) return ApduResponse::status(kSwOffsetOutside);
    // An update never grows the file and is refused whole before a byte is copied: 10 bytes at
    // offset 250 of a 256-byte file would end at 260.
    if (offset + lc > ef->data.size()) return ApduResponse::status(kSwNotEnoughSpace);
    std::copy(command.begin() + 5, command.end(), ef->data.begin() + offset);
    return ApduResponse::status(kSwOk);
}

std::optional<Bytes> CpcCard::handleRequest(const Bytes& request) {
    if (request.empty()) return std::nullopt;
    if (request[0] != request::kReadCardFile && request[0] != request::kWriteCardFile) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    return fileRequest(request);
}

// Response: code, return code, three unused bytes, the block count, data.
Bytes CpcCard::fileRequest(const Bytes& req) {
    const uint8_t code = req[0];
    const bool write = code == request::kWriteCardFile;
    auto fail = [code](uint8_t rc) { return Bytes{code, rc, 0, 0, 0, 0}; };
    if (req.size() < 5) return fail(rc::kBadLength);
    const size_t blocks = req[4];
    // The length must match exactly: a write of 2 blocks takes 5 + 32 = 37 bytes, a read always 5.
    if (req.size() != (write ? 5 + blocks * kBlockBytes : 5)) return fail(rc::kBadLength);
    // The identifier comes low byte first here, unlike in the select command.
    const uint16_t id = static_cast<uint16_t>(req[2] | req[3] << 8);
    auto it = files_.find(id);
    if (it == files_.end() || it->second.directory != kAppDirectory) {
        return fail(kFileRequestUnknownFile);
    }
    Bytes& data = it->second.data;
    // Offsets count in 16-byte blocks: start block 3 with 2 blocks covers bytes 48 to 79.
    const size_t offset = req[1] * kBlockBytes;
    const size_t len = blocks * kBlockBytes;
    if (offset + len > data.size()) return fail(kFileRequestOutOfRange);
    Bytes out{code, rc::kOk, 0, 0, 0, static_cast<uint8_t>(blocks)};
    if (write) {
        std::copy(req.begin() + 5, req.end(), data.begin() + offset);
    } else {
        out.insert(out.end(), data.begin() + offset, data.begin() + offset + len);
    }
    return out;
}

}  // namespace tollrdr::sim

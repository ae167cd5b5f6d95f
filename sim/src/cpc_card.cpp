// The simulated pass card (see cpc_card.h).
#include "tollrdr_sim/cpc_card.h"

#include <algorithm>

#include "cpc_crypto.h"
#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/psam.h"
#include "tollrdr_sim/reader_model.h"

namespace tollrdr::sim {
namespace {

constexpr uint8_t kCla = 0x00;
constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsReadBinary = 0xB0;
constexpr uint8_t kInsUpdateBinary = 0xD6;
constexpr uint8_t kInsGetChallenge = 0x84;
constexpr uint8_t kInsExternalAuth = 0x82;

constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwEndOfFile = 0x6282;
constexpr uint16_t kSwAuthFailed = 0x6300;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwNoCurrentEf = 0x6986;
constexpr uint16_t kSwConditionsNotSatisfied = 0x6985;
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwNotEnoughSpace = 0x6A84;
constexpr uint16_t kSwWrongP1P2 = 0x6A86;
constexpr uint16_t kSwKeyNotFound = 0x6A88;
constexpr uint16_t kSwOffsetOutside = 0x6B00;
constexpr uint16_t kSwInsNotSupported = 0x6D00;
constexpr uint16_t kSwClaNotSupported = 0x6E00;

constexpr size_t kIdentityMinBytes = 30;
constexpr size_t kBlockBytes = 16;
constexpr uint8_t kProcessorCardCode = 197;
constexpr uint8_t kSfiFlag = 0x80;

// The "cpc" kind of the tollrdr-sim program: a pass card personalised with
// the simulator's test root key, and a PSAM in the socket the library uses by
// default (CPC socket 2, sent as 1).
const CardKindRegistration kCpcKind{
    "cpc", "a pass card, and a PSAM in socket 2 (simulator test keys)", [](ReaderModel& m) {
        const Bytes identity = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11,
                                0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x01, 0x20,
                                0x26, 0x01, 0x01, 0x20, 0x30, 0x12, 0x31};
        m.insertCard(std::make_shared<CpcCard>(identity, kSimCpcRootKey));
        m.insertSam(1, std::make_shared<Psam>(kSimCpcStartUpKey, kSimCpcRootKey));
    }};

uint16_t wordAt(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

Bytes padded(Bytes identity) {
    if (identity.size() < kIdentityMinBytes) identity.resize(kIdentityMinBytes, 0);
    return identity;
}

}  // namespace

CpcCard::CpcCard(Bytes identity, const Key& rootKey, std::array<uint8_t, 4> serial)
    : serial_(serial), rootKey_(rootKey), random_(std::random_device{}()) {
    files_[kIdentityFile] = Ef{kMasterFile, 1, padded(std::move(identity))};
    files_[kShortFile2] = Ef{kMasterFile, 2, Bytes(2, 0)};
    files_[kExFile] = Ef{kAppDirectory, 1, Bytes(256, 0)};
    files_[kTraceFile] = Ef{kAppDirectory, 2, Bytes(512, 0)};
    files_[kEf03] = Ef{kAppDirectory, 3, Bytes(256, 0)};
    files_[kFeeFile] = Ef{kAppDirectory, 4, Bytes(512, 0)};
}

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

void CpcCard::setFile(uint16_t fileId, Bytes contents) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(fileId);
    if (it == files_.end()) return;
    it->second.data = fileId == kIdentityFile ? padded(std::move(contents)) : std::move(contents);
}

void CpcCard::setFileSize(uint16_t fileId, size_t size) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(fileId);
    if (it != files_.end()) it->second.data.assign(size, 0);
}

void CpcCard::setNextChallenge(std::array<uint8_t, 8> challenge) {
    std::lock_guard lock(mutex_);
    nextChallenge_ = challenge;
}

std::optional<std::array<uint8_t, 8>> CpcCard::lastChallenge() const {
    std::lock_guard lock(mutex_);
    return lastChallenge_;
}

bool CpcCard::authenticated() const {
    std::lock_guard lock(mutex_);
    return authenticated_;
}

uint16_t CpcCard::currentDirectory() const {
    std::lock_guard lock(mutex_);
    return directory_;
}

void CpcCard::setApduHandler(ApduHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<Bytes> CpcCard::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

void CpcCard::clearCommands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
}

OpenAnswer CpcCard::openAnswer(uint8_t requestCode) {
    std::lock_guard lock(mutex_);
    // Activation starts a fresh session in the master file.
    directory_ = kMasterFile;
    currentEf_.reset();
    challenge_.reset();
    authenticated_ = false;
    if (auto it = openAnswers_.find(requestCode); it != openAnswers_.end()) return it->second;
    OpenAnswer a;
    a.serial = serial_;
    if (requestCode == request::kOpenCardExtended) {
        a.cardClass = cardClass_;
    } else if (requestCode == request::kOpenCardM1) {
        a.returnCode = kProcessorCardCode;
    }
    return a;
}

void CpcCard::deselect() {
    std::lock_guard lock(mutex_);
    directory_ = kMasterFile;
    currentEf_.reset();
    challenge_.reset();
    authenticated_ = false;
}

ApduResponse CpcCard::apdu(const Bytes& command) {
    ApduHandler handler;
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        handler = handler_;
    }
    if (handler) {
        if (auto own = handler(command)) return *own;
    }
    std::lock_guard lock(mutex_);
    return answerLocked(command);
}

ApduResponse CpcCard::answerLocked(const Bytes& command) {
    if (command.size() < 5) return ApduResponse::status(kSwWrongLength);
    if (command[0] != kCla) return ApduResponse::status(kSwClaNotSupported);
    switch (command[1]) {
        case kInsSelect:
            return select(command);
        case kInsReadBinary:
            return readBinary(command);
        case kInsUpdateBinary:
            return updateBinary(command);
        case kInsGetChallenge:
            return getChallenge(command);
        case kInsExternalAuth:
            return externalAuthenticate(command);
        default:
            return ApduResponse::status(kSwInsNotSupported);
    }
}

ApduResponse CpcCard::select(const Bytes& command) {
    if (command[2] != 0 || command[3] != 0) return ApduResponse::status(kSwWrongP1P2);
    if (command[4] != 2 || command.size() != 7) return ApduResponse::status(kSwWrongLength);
    const uint16_t id = wordAt(command, 5);
    if (id == kMasterFile || id == kAppDirectory) {
        directory_ = id;
        currentEf_.reset();
        return ApduResponse::status(kSwOk);
    }
    auto it = files_.find(id);
    if (it == files_.end() || it->second.directory != kAppDirectory ||
        directory_ != kAppDirectory) {
        return ApduResponse::status(kSwFileNotFound);
    }
    currentEf_ = id;
    return ApduResponse::status(kSwOk);
}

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
    if (offset >= ef->data.size()) return ApduResponse::status(kSwOffsetOutside);
    const size_t want = command[4] == 0 ? 256 : command[4];
    const size_t n = std::min(want, ef->data.size() - offset);
    Bytes data(ef->data.begin() + offset, ef->data.begin() + offset + n);
    return ApduResponse::status(n < want ? kSwEndOfFile : kSwOk, std::move(data));
}

ApduResponse CpcCard::updateBinary(const Bytes& command) {
    const size_t lc = command[4];
    if (command.size() != 5 + lc) return ApduResponse::status(kSwWrongLength);
    size_t offset = 0;
    uint16_t sw = kSwOk;
    Ef* ef = addressedFile(command, offset, sw);
    if (!ef) return ApduResponse::status(sw);
    if (offset >= ef->data.size() && lc > 0) return ApduResponse::status(kSwOffsetOutside);
    if (offset + lc > ef->data.size()) return ApduResponse::status(kSwNotEnoughSpace);
    std::copy(command.begin() + 5, command.end(), ef->data.begin() + offset);
    return ApduResponse::status(kSwOk);
}

ApduResponse CpcCard::getChallenge(const Bytes& command) {
    if (command.size() != 5 || command[4] != 8) return ApduResponse::status(kSwWrongLength);
    std::array<uint8_t, 8> challenge{};
    if (nextChallenge_) {
        challenge = *nextChallenge_;
        nextChallenge_.reset();
    } else {
        for (auto& b : challenge) b = static_cast<uint8_t>(random_());
    }
    challenge_ = challenge;
    lastChallenge_ = challenge;
    return ApduResponse::status(kSwOk, Bytes(challenge.begin(), challenge.end()));
}

ApduResponse CpcCard::externalAuthenticate(const Bytes& command) {
    if (command[4] != 8 || command.size() != 13) return ApduResponse::status(kSwWrongLength);
    if (command[2] != 0) return ApduResponse::status(kSwWrongP1P2);
    if (command[3] != kExternalAuthKeyId) return ApduResponse::status(kSwKeyNotFound);
    if (!challenge_) return ApduResponse::status(kSwConditionsNotSatisfied);
    const cpc::Half expected =
        cpc::answerChallenge(cpc::cardKey(rootKey_, files_.at(kIdentityFile).data), *challenge_);
    challenge_.reset();  // a challenge answers one attempt only
    authenticated_ = std::equal(expected.begin(), expected.end(), command.begin() + 5);
    return ApduResponse::status(authenticated_ ? kSwOk : kSwAuthFailed);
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
    if (req.size() != (write ? 5 + blocks * kBlockBytes : 5)) return fail(rc::kBadLength);
    const uint16_t id = static_cast<uint16_t>(req[2] | req[3] << 8);
    auto it = files_.find(id);
    if (it == files_.end() || it->second.directory != kAppDirectory) {
        return fail(kFileRequestUnknownFile);
    }
    Bytes& data = it->second.data;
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

// The simulated PSAM (see psam.h).
#include "tollrdr_sim/psam.h"

#include <algorithm>

#include "cpc_crypto.h"
#include "iso7816.h"

namespace tollrdr::sim {
namespace {

using namespace iso;

// Simulates a security module that derives a card key and encrypts blocks under it. apdu offers a
// command to intercept first, then holds mutex_ while answerLocked dispatches by class and
// instruction. The steps build on each other: deriveKey needs startedUp_ and the application
// directory, and encryptBlock needs the key that deriveKey left in cardKey_. A reset takes all of
// this back.
constexpr uint8_t kInsDeriveKey = 0x1A;
constexpr uint8_t kInsEncrypt = 0xFA;

constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kAppDirectory = 0xDF01;

const Bytes kAtr = {0x3B, 0x6C, 0x00, 0x00, 0x50, 0x53, 0x41, 0x4D,
                    0x53, 0x49, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x01};

}  // namespace

Psam::Psam(const Key& startUpKey, const Key& rootKey)
    : startUpKey_(startUpKey), rootKey_(rootKey) {}

// A card key that is already derived stays in use; the new root key counts from the next deriveKey
// on.
void Psam::setKeys(const Key& startUpKey, const Key& rootKey) {
    std::lock_guard lock(mutex_);
    startUpKey_ = startUpKey;
    rootKey_ = rootKey;
}

bool Psam::startedUp() const {
    std::lock_guard lock(mutex_);
    return startedUp_;
}

uint16_t Psam::currentDirectory() const {
    std::lock_guard lock(mutex_);
    return directory_;
}

std::optional<std::array<uint8_t, 8>> Psam::lastChallenge() const {
    std::lock_guard lock(mutex_);
    return challenge_.last();
}

int Psam::resetCount() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

Bytes Psam::atr() { return kAtr; }

// Puts the session back to its start: master file, not started up, no challenge and no card key.
// The two configured keys and the running reset count survive.
void Psam::reset() {
    std::lock_guard lock(mutex_);
    ++resets_;
    directory_ = kMasterFile;
    startedUp_ = false;
    challenge_.drop();
    cardKey_.reset();
}

ApduResponse Psam::apdu(const Bytes& command) {
    if (auto own = intercept(command)) return *own;
    std::lock_guard lock(mutex_);
    return answerLocked(command);
}

ApduResponse Psam::answerLocked(const Bytes& command) {
    // Guarantees the header bytes, so the dispatch and the handlers can read command[0] to
    // command[3] without further checks.
    if (command.size() < 5) return ApduResponse::status(kSwWrongLength);
    if (command[0] == kClaIso) {
        switch (command[1]) {
            case kInsSelect:
                return select(command);
            case kInsGetChallenge:
                return challenge_.get(command);
            case kInsExternalAuth:
                return challenge_.authenticate(command, kStartUpKeyId, startUpKey_, startedUp_);
            default:
                return ApduResponse::status(kSwInsNotSupported);
        }
    }
    if (command[0] == kClaProprietary) {
        switch (command[1]) {
            case kInsDeriveKey:
                return deriveKey(command);
            case kInsEncrypt:
                return encryptBlock(command);
            default:
                return ApduResponse::status(kSwInsNotSupported);
        }
    }
    return ApduResponse::status(kSwClaNotSupported);
}

ApduResponse Psam::select(const Bytes& command) {
    if (command[2] != 0 || command[3] != 0) return ApduResponse::status(kSwWrongP1P2);
    if (!hasData(command, 2)) return ApduResponse::status(kSwWrongLength);
    const uint16_t id = wordAt(command, 5);
    if (id != kMasterFile && id != kAppDirectory) return ApduResponse::status(kSwFileNotFound);
    // Changing the directory leaves cardKey_ alone, so encryption goes on working after the
    // application directory is left.
    directory_ = id;
    return ApduResponse::status(kSwOk);
}

// 80 1A 48 44 10: card factor (8 bytes), then issuer factor (8 bytes).
ApduResponse Psam::deriveKey(const Bytes& command) {
    if (command[2] != 0x48 || command[3] != 0x44) return ApduResponse::status(kSwWrongP1P2);
    // The copies below read bytes 5 to 20, so the length has to be settled before them.
    if (!hasData(command, 16)) return ApduResponse::status(kSwWrongLength);
    // Both conditions must hold, and a refusal here leaves an earlier cardKey_ unchanged.
    if (!startedUp_ || directory_ != kAppDirectory) {
        return ApduResponse::status(kSwSecurityNotSatisfied);
    }
    cpc::Half card{};
    cpc::Half issuer{};
    std::copy_n(command.begin() + 5, 8, card.begin());
    std::copy_n(command.begin() + 13, 8, issuer.begin());
    // The levels are nested: the root key and issuer factor give an intermediate key, and that key
    // with the card factor gives the card key. The order of the factors matters.
    cardKey_ = cpc::diversify(cpc::diversify(rootKey_, issuer), card);
    return ApduResponse::status(kSwOk);
}

// 80 FA 00 00 10: the 16-byte block encrypted under the derived card key.
ApduResponse Psam::encryptBlock(const Bytes& command) {
    if (command[2] != 0 || command[3] != 0) return ApduResponse::status(kSwWrongP1P2);
    if (!hasData(command, 16)) return ApduResponse::status(kSwWrongLength);
    // Only the presence of a derived key is checked here; startedUp_ and the directory were
    // checked when it was derived.
    if (!cardKey_) return ApduResponse::status(kSwConditionsNotSatisfied);
    cpc::Block in{};
    std::copy_n(command.begin() + 5, 16, in.begin());
    const cpc::Block out = cpc::encrypt(*cardKey_, in);
    return ApduResponse::status(kSwOk, Bytes(out.begin(), out.end()));
}

}  // namespace tollrdr::sim

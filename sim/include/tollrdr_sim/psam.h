// A simulated PSAM for the pass card's external authentication.
//
// Files: the master file 0x3F00 and the application directory 0xDF01. It
// answers SELECT of either, GET CHALLENGE, EXTERNAL AUTHENTICATE with key
// 0x41 (checked under its start-up key), and its two proprietary commands,
// once started up and within 0xDF01:
//   80 1A 48 44 10 + card factor + issuer factor: derives the card key from
//     its root key in two levels (issuer factor first, then card factor);
//   80 FA 00 00 10 + 16 bytes: encrypts the block under that card key.
// A reset drops the start-up and the derived key. Which socket it sits in is
// the reader model's business (ReaderModel::insertSam).
//
// Threads: every member may be called from any thread; the state is guarded
// by the PSAM's own mutex (the APDU hooks have their own).
#pragma once

#include <mutex>

#include "tollrdr_sim/apdu_hooks.h"
#include "tollrdr_sim/card.h"
#include "tollrdr_sim/challenge.h"

namespace tollrdr::sim {

class Psam : public Sam, public ApduHooks {
public:
    using Key = std::array<uint8_t, 16>;

    static constexpr uint8_t kStartUpKeyId = 0x41;

    Psam(const Key& startUpKey, const Key& rootKey);

    void setKeys(const Key& startUpKey, const Key& rootKey);
    // Passed EXTERNAL AUTHENTICATE with the start-up key since its reset.
    bool startedUp() const;
    uint16_t currentDirectory() const;
    // The challenge GET CHALLENGE returned last.
    std::optional<std::array<uint8_t, 8>> lastChallenge() const;

    int resetCount() const;

    Bytes atr() override;
    void reset() override;
    ApduResponse apdu(const Bytes& command) override;

private:
    ApduResponse answerLocked(const Bytes& command);
    ApduResponse select(const Bytes& command);
    ApduResponse deriveKey(const Bytes& command);
    ApduResponse encryptBlock(const Bytes& command);

    mutable std::mutex mutex_;
    Key startUpKey_;
    Key rootKey_;
    uint16_t directory_ = 0x3F00;
    bool startedUp_ = false;
    Challenge challenge_;
    std::optional<Key> cardKey_;
    int resets_ = 0;
};

}  // namespace tollrdr::sim

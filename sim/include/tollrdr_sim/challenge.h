// The challenge and response of an external authentication, as the pass
// card and the PSAM both run it: GET CHALLENGE (00 84 00 00 08) gives eight
// bytes, EXTERNAL AUTHENTICATE (00 82 00 KeyId 08 + eight bytes) checks the
// answer to them under a key, and a challenge answers one attempt only.
//
// Threads: none of its own; the owning card or SAM guards it with its mutex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>

#include "tollrdr_sim/card.h"

namespace tollrdr::sim {

class Challenge {
public:
    using Value = std::array<uint8_t, 8>;
    using Key = std::array<uint8_t, 16>;

    Challenge();

    // Answers GET CHALLENGE: the value set by setNext(), else a random one
    // (its generator seeded by nextRandomSeed(), random_seed.h).
    ApduResponse get(const Bytes& command);
    // Answers EXTERNAL AUTHENTICATE, expecting key `keyId` and the answer to
    // the outstanding challenge under `key`. `passed` is set to the outcome
    // once the answer was checked, and left alone for a command refused
    // before that (bad length, wrong key, no challenge outstanding).
    ApduResponse authenticate(const Bytes& command, uint8_t keyId, const Key& key, bool& passed);

    void setNext(const Value& value);
    // The value GET CHALLENGE returned last.
    std::optional<Value> last() const { return last_; }
    // Drops the outstanding challenge (the card's or SAM's session ended).
    void drop() { outstanding_.reset(); }

private:
    std::optional<Value> outstanding_;
    std::optional<Value> next_;
    std::optional<Value> last_;
    std::mt19937_64 random_;
};

}  // namespace tollrdr::sim

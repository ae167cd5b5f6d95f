// External authentication by challenge and response (see challenge.h).
#include "tollrdr_sim/challenge.h"

#include <algorithm>

#include "cpc_crypto.h"
#include "iso7816.h"
#include "tollrdr_sim/random_seed.h"

namespace tollrdr::sim {

// Hands out 8-byte challenges and checks the answers, for one outstanding challenge at a time. get
// stores the value it returns and authenticate uses it up, so each attempt that reaches the
// comparison needs its own get first.
Challenge::Challenge() : random_(nextRandomSeed()) {}

ApduResponse Challenge::get(const Bytes& command) {
    if (command.size() != 5 || command[4] != 8) return ApduResponse::status(iso::kSwWrongLength);
    Value value{};
    // A value from setNext serves one challenge; after that the bytes are random again.
    if (next_) {
        value = *next_;
        next_.reset();
    } else {
        for (auto& b : value) b = static_cast<uint8_t>(random_());
    }
    outstanding_ = value;
    last_ = value;
    return ApduResponse::status(iso::kSwOk, Bytes(value.begin(), value.end()));
}

ApduResponse Challenge::authenticate(const Bytes& command, uint8_t keyId, const Key& key,
                                     bool& passed) {
    // The refusals on these four lines leave both the outstanding challenge and passed as they
    // were. Only the comparison below writes passed, so a wrong answer also clears an earlier
    // success.
    if (!iso::hasData(command, 8)) return ApduResponse::status(iso::kSwWrongLength);
    if (command[2] != 0) return ApduResponse::status(iso::kSwWrongP1P2);
    if (command[3] != keyId) return ApduResponse::status(iso::kSwKeyNotFound);
    if (!outstanding_) return ApduResponse::status(iso::kSwConditionsNotSatisfied);
    const cpc::Half expected = cpc::answerChallenge(key, *outstanding_);
    outstanding_.reset();  // a challenge answers one attempt only
    passed = std::equal(expected.begin(), expected.end(), command.begin() + 5);
    return ApduResponse::status(passed ? iso::kSwOk : iso::kSwAuthFailed);
}

void Challenge::setNext(const Value& value) { next_ = value; }

}  // namespace tollrdr::sim

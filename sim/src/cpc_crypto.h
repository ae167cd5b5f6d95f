// SM4 arithmetic of the simulated pass card and PSAM.
//
// Built on OpenSSL's SM4, not on the library's cipher, so that a test of the
// authentications is two independent implementations meeting on the wire.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>

#include "tollrdr_sim/card.h"

namespace tollrdr::sim::cpc {

using Key = std::array<uint8_t, 16>;
using Block = std::array<uint8_t, 16>;
using Half = std::array<uint8_t, 8>;

// One SM4 block encrypted under `key`.
Block encrypt(const Key& key, const Block& in);

// The child key of `parent` for an 8-byte factor: the factor followed by its
// complement, encrypted under the parent.
Key diversify(const Key& parent, const Half& factor);

// The issuer factor (issuer bytes 0-3 twice) and card factor (the
// application number) of an identity file's first 16 bytes.
Half issuerFactor(const Bytes& identity);
Half cardFactor(const Bytes& identity);

// The pass card's external-authentication key under a root key.
Key cardKey(const Key& root, const Bytes& identity);

// The 8 bytes that answer a challenge under a key: the challenge and eight
// zero bytes encrypted, then the two halves exclusive-or'ed.
Half answerChallenge(const Key& key, const Half& challenge);

Half fold(const Block& block);

}  // namespace tollrdr::sim::cpc

// Secrets in memory: which buffers hold key material, who wipes them, and the
// one wipe every unit uses.
//
// The rule: a buffer that has held key material, or anything computed from
// it, is wiped by the code that filled it, as soon as the bytes are no
// longer needed, with SecureWipe (or by being a TSecret / TSecretBytes,
// which wipe themselves). Freed or popped memory is never trusted to be
// overwritten later. The buffers, by owner:
//
//  - CPC keys (CpcKeys, CpcDLLAPI): the key file's bytes (TSecretBytes, read
//    by the platform's key-file reader), the key value taken from them, the
//    16-byte keys, the keys derived from them, the SM4 contexts (sm4_wipe),
//    the cipher blocks and the answers to challenges (TSecret), and the
//    replies of the authentication steps.
//  - M1 sector keys (JT2019DLLAPI, Vlink): the handle's key table
//    (TVLink::AccessKey), wiped when the handle closes; JT_LoadKey's
//    converted key (TSecret); the block request records that carry a key,
//    wiped once their exchange has ended.
//  - On the way to the reader (kmtppp): an engine packet buffer is wiped when
//    it goes back to the free pool after the reader acknowledged it (or the
//    link restarted); the frame built for one port write is wiped after the
//    write; the trace log's copy of a sent frame is wiped once it is traced.
//
// The caller's own buffers (key texts passed in) are the caller's to wipe.
// Nothing here allocates or locks; any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "incl/ctypes.h"

// Overwrites n bytes at p with zeros in a way the optimiser keeps even when
// the memory is never read again.
void SecureWipe(void* p, size_t n);

// A fixed buffer of key material, wiped when it goes out of scope.
template <size_t N>
struct TSecret {
    BYTE b[N] = {};
    TSecret() = default;
    TSecret(const TSecret&) = delete;
    TSecret& operator=(const TSecret&) = delete;
    ~TSecret() { SecureWipe(b, N); }
};

// Bytes of a secret file, wiped when they go. Sized once before they are
// filled (a vector that grew would leave its old copy unwiped).
struct TSecretBytes {
    std::vector<char> bytes;
    TSecretBytes() = default;
    TSecretBytes(const TSecretBytes&) = delete;
    TSecretBytes& operator=(const TSecretBytes&) = delete;
    ~TSecretBytes() {
        if (!bytes.empty()) SecureWipe(bytes.data(), bytes.size());
    }
};

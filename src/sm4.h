// The SM4 block cipher (GB/T 32907-2016), encryption only.
//
// 128-bit key, 128-bit block, 32 rounds on big-endian words. The CPC card
// functions use it to diversify card keys and to answer challenges, one
// 16-byte ECB block at a time. Pure functions over the caller's context: any
// thread may use its own context. A context holds the expanded key, so the
// caller wipes it with sm4_wipe() when done.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Secret.h"

#define SM4_ENCRYPT 1

struct sm4_context {
    int mode;         // SM4_ENCRYPT: the direction fixed by the key set-up
    uint32_t sk[32];  // round keys
};

// Expands a 16-byte key for encryption.
void sm4_setkey_enc(sm4_context* ctx, const unsigned char key[16]);

// Processes `length` bytes (a multiple of 16) of `input` into `output`, one
// 16-byte block after the other, in the direction the context was set up
// for. A trailing partial block is left untouched. `mode` is accepted for the
// traditional signature; the context decides.
void sm4_crypt_ecb(sm4_context* ctx, int mode, int length, const unsigned char* input,
                   unsigned char* output);

// Wipes a context's round keys (see Secret.h).
inline void sm4_wipe(sm4_context* ctx) { SecureWipe(ctx, sizeof *ctx); }

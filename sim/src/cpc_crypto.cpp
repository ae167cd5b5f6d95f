// SM4 arithmetic of the simulated pass card and PSAM, on OpenSSL.
#include "cpc_crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tollrdr::sim::cpc {
namespace {

// Derives card keys and challenge answers from a single primitive, the SM4 encryption of one
// block. cardKey diversifies the root key twice, by issuer and then by card, and answerChallenge
// encrypts under the key it is given and folds the result to 8 bytes. The two deleters here free
// the OpenSSL objects on each path out of encrypt, including the throws.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

}  // namespace

Block encrypt(const Key& key, const Block& in) {
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) throw std::runtime_error("OpenSSL has no SM4-ECB");
    Block out{};
    int len = 0;
    // Padding is off because the input is exactly one block; the length check confirms that the
    // update call alone produced all 16 bytes.
    if (EVP_EncryptInit_ex(ctx.get(), cipher.get(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) !=
            1 ||
        len != static_cast<int>(out.size())) {
        throw std::runtime_error("SM4 encryption failed");
    }
    return out;
}

Key diversify(const Key& parent, const Half& factor) {
    Block in{};
    for (size_t i = 0; i < factor.size(); ++i) {
        in[i] = factor[i];
        // For example, a factor byte 01 at index 0 puts FE at index 8.
        in[i + 8] = static_cast<uint8_t>(~factor[i]);
    }
    return encrypt(parent, in);
}

Half issuerFactor(const Bytes& identity) {
    Half f{};
    // An identity that is too short leaves the remaining factor bytes zero instead of failing.
    for (size_t i = 0; i < 4 && i < identity.size(); ++i) f[i] = f[i + 4] = identity[i];
    return f;
}

Half cardFactor(const Bytes& identity) {
    Half f{};
    for (size_t i = 0; i < 8 && 8 + i < identity.size(); ++i) f[i] = identity[8 + i];
    return f;
}

Key cardKey(const Key& root, const Bytes& identity) {
    return diversify(diversify(root, issuerFactor(identity)), cardFactor(identity));
}

Half fold(const Block& block) {
    Half h{};
    for (size_t i = 0; i < h.size(); ++i) h[i] = block[i] ^ block[i + 8];
    return h;
}

Half answerChallenge(const Key& key, const Half& challenge) {
    Block in{};
    std::copy(challenge.begin(), challenge.end(), in.begin());
    return fold(encrypt(key, in));
}

}  // namespace tollrdr::sim::cpc

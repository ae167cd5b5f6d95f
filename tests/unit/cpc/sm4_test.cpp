// The SM4 unit against the standard's published vectors and against
// OpenSSL's independent implementation.
#include "sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <random>
#include <vector>

namespace {

using Block = std::array<unsigned char, 16>;

// The standard's examples use these bytes both as the key and as the plaintext.
constexpr Block kStandardKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// Encrypts one block with the unit under test. The round keys must be set in the context before
// sm4_crypt_ecb can use it.
Block encrypt(const Block& key, const Block& plain) {
    sm4_context ctx;
    sm4_setkey_enc(&ctx, key.data());
    Block out{};
    sm4_crypt_ecb(&ctx, SM4_ENCRYPT, 16, plain.data(), out.data());
    return out;
}

// Reference encryption for one or more blocks. With padding off the input must be a multiple of 16
// bytes, or the final call fails.
std::vector<unsigned char> openSslEncrypt(const Block& key, const std::vector<unsigned char>& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    EXPECT_NE(cipher, nullptr);
    // One spare block leaves room for what the final call might write. The vector is then cut to
    // the bytes really produced, which for whole blocks equals the input length.
    std::vector<unsigned char> out(in.size() + 16);
    int len = 0;
    int tail = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    out.resize(static_cast<size_t>(len + tail));
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(Sm4, StandardVectorSingleBlock) {
    const Block expected = {0x68, 0x1E, 0xDF, 0x34, 0xD2, 0x06, 0x96, 0x5E,
                            0x86, 0xB3, 0xE9, 0x4F, 0x53, 0x6E, 0x42, 0x46};
    EXPECT_EQ(encrypt(kStandardKey, kStandardKey), expected);
}

TEST(Sm4, StandardVectorMillionFoldIteration) {
    const Block expected = {0x59, 0x52, 0x98, 0xC7, 0xC6, 0xFD, 0x27, 0x1F,
                            0x04, 0x02, 0xF8, 0x04, 0xC3, 0x3D, 0x3F, 0x66};
    sm4_context ctx;
    sm4_setkey_enc(&ctx, kStandardKey.data());
    Block b = kStandardKey;
    // Each result is the next input, in the same buffer, so this also depends on encryption in
    // place working. One key setup serves all the rounds.
    for (int i = 0; i < 1000000; ++i) sm4_crypt_ecb(&ctx, SM4_ENCRYPT, 16, b.data(), b.data());
    EXPECT_EQ(b, expected);
}

TEST(Sm4, AgreesWithOpenSslOnRandomKeysAndBlocks) {
    // A fixed seed repeats the same sequence, so a reported round can be reproduced.
    std::mt19937 rng(20160301);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 500; ++round) {
        Block key;
        for (auto& k : key) k = static_cast<unsigned char>(byte(rng));
        // Cycles through one to four blocks, 16 to 64 bytes, so the step from block to block is
        // covered as well.
        const size_t blocks = 1 + round % 4;
        std::vector<unsigned char> in(16 * blocks);
        for (auto& v : in) v = static_cast<unsigned char>(byte(rng));

        sm4_context ctx;
        sm4_setkey_enc(&ctx, key.data());
        std::vector<unsigned char> ours(in.size());
        sm4_crypt_ecb(&ctx, SM4_ENCRYPT, static_cast<int>(in.size()), in.data(), ours.data());
        ASSERT_EQ(ours, openSslEncrypt(key, in)) << "round " << round;
    }
}

TEST(Sm4, PartialTrailingBlockIsLeftAlone) {
    sm4_context ctx;
    sm4_setkey_enc(&ctx, kStandardKey.data());
    // Twenty bytes are one whole block and four left over. The 0xEE filling shows whether those
    // last four output bytes were touched.
    std::vector<unsigned char> in(20, 0x11);
    std::vector<unsigned char> out(20, 0xEE);
    sm4_crypt_ecb(&ctx, SM4_ENCRYPT, 20, in.data(), out.data());
    for (size_t i = 16; i < 20; ++i) EXPECT_EQ(out[i], 0xEE);
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 16),
              openSslEncrypt(kStandardKey, std::vector<unsigned char>(16, 0x11)));
}

TEST(Sm4, WipeClearsTheRoundKeys) {
    sm4_context ctx;
    // Filling in real round keys first gives the wipe something to clear.
    sm4_setkey_enc(&ctx, kStandardKey.data());
    sm4_wipe(&ctx);
    for (uint32_t word : ctx.sk) EXPECT_EQ(word, 0u);
}

}  // namespace

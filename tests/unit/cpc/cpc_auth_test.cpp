// The software authentication's arithmetic: diversification factors, the
// diversification block and key, folding, and the kept pass-card identity.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "CpcDLLAPI.h"

namespace {

using Bytes8 = std::array<BYTE, 8>;
using Bytes16 = std::array<BYTE, 16>;

// Gives the expected value for one 16-byte block from OpenSSL's SM4. The fetched cipher and the
// context both belong to this function, so both are freed before it returns.
Bytes16 openSslEncrypt(const Bytes16& key, const Bytes16& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    Bytes16 out{};
    int len = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    // The input is exactly one block, so the single update call yields all 16 bytes. With padding
    // off no further block is due, and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 16);
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(CpcFactors, IssuerFactorRepeatsTheFirstFourBytes) {
    const Bytes8 issueId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    Bytes8 factor{};
    lCpcIssuerFactor(issueId.data(), factor.data());
    // Bytes five to eight of the issuer ID, 0x55 to 0x88, leave no trace in the factor.
    EXPECT_EQ(factor, (Bytes8{0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44}));
}

TEST(CpcFactors, DiversificationBlockIsFactorThenComplement) {
    const Bytes8 factor = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44};
    Bytes16 block{};
    lDiversifyBlock(factor.data(), block.data());
    // Each byte of the second half is the bitwise complement of the one eight places earlier: 0x11
    // gives 0xEE and 0x44 gives 0xBB.
    EXPECT_EQ(block, (Bytes16{0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0xEE, 0xDD, 0xCC,
                              0xBB, 0xEE, 0xDD, 0xCC, 0xBB}));
}

struct DeliveryCase {
    const char* name;
    Bytes16 parent;
    Bytes8 factor;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of its raw bytes.
void PrintTo(const DeliveryCase& row, std::ostream* os) { *os << row.name; }

class CpcDeliveryKey : public ::testing::TestWithParam<DeliveryCase> {};

// The child key is the diversification block encrypted under the parent,
// checked against an independent SM4.
TEST_P(CpcDeliveryKey, ChildKeyIsTheBlockEncryptedUnderTheParent) {
    const auto& c = GetParam();
    Bytes16 child{};
    deliveryKeyBySM4(c.parent.data(), c.factor.data(), child.data());
    Bytes16 block{};
    // The block is built by hand, not with lDiversifyBlock, so a mistake in that function can't
    // cancel itself out in the comparison.
    for (int i = 0; i < 8; ++i) {
        block[i] = c.factor[i];
        block[i + 8] = static_cast<BYTE>(~c.factor[i]);
    }
    EXPECT_EQ(child, openSslEncrypt(c.parent, block));
}

// The zero factor gives a block of eight 0x00 then eight 0xFF, and the ones factor gives the
// reverse.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpcDeliveryKey,
    ::testing::Values(DeliveryCase{"zero_factor", Bytes16{}, Bytes8{}},
                      DeliveryCase{"ones_factor",
                                   Bytes16{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE,
                                           0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10},
                                   Bytes8{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                      DeliveryCase{"issuer_factor",
                                   Bytes16{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
                                   Bytes8{0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CpcDeliveryKeyChain, TwoLevelsGiveADifferentKeyPerCard) {
    const Bytes16 root = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    const Bytes8 issuer = {1, 2, 3, 4, 1, 2, 3, 4};
    Bytes16 intermediate{};
    deliveryKeyBySM4(root.data(), issuer.data(), intermediate.data());
    Bytes8 cardA = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    Bytes8 cardB = cardA;
    // 0x18 becomes 0x19, so the two blocks differ by one bit in byte 7 and one in its complement,
    // byte 15.
    cardB[7] ^= 1;
    Bytes16 keyA{}, keyB{};
    deliveryKeyBySM4(intermediate.data(), cardA.data(), keyA.data());
    deliveryKeyBySM4(intermediate.data(), cardB.data(), keyB.data());
    // Under one key SM4 maps different blocks to different results, so these two keys can't be
    // equal by chance.
    EXPECT_NE(keyA, keyB);
    EXPECT_NE(keyA, intermediate);
}

TEST(CpcFold, FirstHalfXorSecondHalf) {
    const Bytes16 block = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0xFF, 0x01, 0x10, 0x03, 0x40, 0x55, 0x06, 0x70};
    Bytes8 out{};
    lCpcFold(block.data(), out.data());
    EXPECT_EQ(out, (Bytes8{0xFF, 0x00, 0x12, 0x00, 0x44, 0x50, 0x00, 0x77}));
}

}  // namespace

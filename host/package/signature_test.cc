/*
 * Checks Ed25519 verification against fixed known-good vectors, then checks that small changes are
 * refused: an extra message byte, single flipped bits in the signature and the key, and keys or
 * signatures of the wrong length. It also pins the exact bytes that signedManifestMessage builds.
 */
#include "package/signature.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

Bytes hex(std::string_view s) { return hexDecode(s).value(); }

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  const char* publicKey;
  const char* message;
  const char* signature;
};
const Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(VerifyEd25519, AcceptsTheRfcVectorsAndNothingNearThem) {
  for (const Vector& v : kVectors) {
    Bytes key = hex(v.publicKey), message = hex(v.message), sig = hex(v.signature);
    EXPECT_TRUE(verifyEd25519(key, message, sig)) << v.publicKey;

    Bytes otherMessage = message;
    otherMessage.push_back(0);
    EXPECT_FALSE(verifyEd25519(key, otherMessage, sig));
    // Bytes 0, 31, 32 and 63 are the first and last bytes of the two 32-byte halves that
    // verifyEd25519 passes to libgcrypt as r and s, so both halves are shown to matter.
    for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
      Bytes flipped = sig;
      flipped[i] ^= 0x01;
      EXPECT_FALSE(verifyEd25519(key, message, flipped)) << i;
    }
    Bytes otherKey = key;
    otherKey[5] ^= 0x10;
    EXPECT_FALSE(verifyEd25519(otherKey, message, sig));

    // Lengths 63 and 65 for the signature and 31 for the key are refused by the size check before
    // libgcrypt is called.
    EXPECT_FALSE(verifyEd25519(key, message, ByteView(sig).first(63)));
    Bytes longer = sig;
    longer.push_back(0);
    EXPECT_FALSE(verifyEd25519(key, message, longer));
    EXPECT_FALSE(verifyEd25519(ByteView(key).first(31), message, sig));
  }
}

TEST(SignedManifestMessage, DomainTextZeroByteThenTheManifest) {
  Bytes m = signedManifestMessage(asBytes("{}"));
  // Appending the char '\0' keeps the zero byte inside the std::string, so the comparison covers
  // the separator.
  EXPECT_EQ(asText(m), std::string("tavix-update-manifest-v2") + '\0' + "{}");
  // 24 domain characters, plus one zero byte, plus the two manifest bytes, makes 27.
  EXPECT_EQ(m.size(), 27u);
}

}  // namespace
}  // namespace tavix

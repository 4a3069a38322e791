#include "package/signature.h"

#include <gcrypt.h>

#include <algorithm>

#include "package/digest.h"

namespace tavix {

namespace {
// Releases the s-expressions on every path out of verifyEd25519.
struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};
}  // namespace

Bytes signedManifestMessage(ByteView manifest) {
  Bytes message(kManifestDomain.size() + 1 + manifest.size(), 0);
  std::copy(kManifestDomain.begin(), kManifestDomain.end(), message.begin());
  std::copy(manifest.begin(), manifest.end(), message.begin() + kManifestDomain.size() + 1);
  return message;
}

bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  cryptoInit();
  Sexp key, data, sig;
  // "%b" takes an int length; the caller's limits keep messages far below.
  if (message.size() > 0x7fffffff) return false;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      32, publicKey.data()) != 0)
    return false;
  // hash-algo sha512 with flags eddsa is pure Ed25519: no prehash, no context.
  if (gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0)
    return false;
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

}  // namespace tavix

/*
 * Uses libgcrypt to make Ed25519 private keys, derive their public keys and sign messages. Sexp
 * owns each libgcrypt s-expression and releases it when it leaves scope, so every early return
 * frees what was built. signEd25519 first derives the public key through publicKeyOf, which also
 * runs cryptoInit. It then builds the key and data expressions, signs, and joins the r and s
 * values into 64 bytes.
 */
#include "signer.h"

#include <gcrypt.h>

#include "package/digest.h"

namespace tavix::pack {

namespace {

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

Error gcryptError(const char* what, gcry_error_t rc) {
  return Error{std::string(what) + ": " + gcry_strerror(rc)};
}

// An opaque or plain value of an s-expression, left-padded to `width`.
Result<Bytes> fixedWidth(gcry_sexp_t list, const char* token, std::size_t width) {
  Sexp part;
  part.s = gcry_sexp_find_token(list, token, 0);
  if (!part.s) return Error{std::string("signature has no ") + token};
  std::size_t n = 0;
  const char* p = gcry_sexp_nth_data(part.s, 1, &n);
  if (!p || n > width) return Error{std::string("signature part ") + token + " is malformed"};
  // A value shorter than width gets zero bytes in front; for example, a 31-byte r becomes one zero
  // byte followed by those 31.
  Bytes out(width - n, 0);
  out.insert(out.end(), p, p + n);
  return out;
}

}  // namespace

Bytes newPrivateKey() {
  cryptoInit();
  Bytes key(32);
  gcry_randomize(key.data(), key.size(), GCRY_VERY_STRONG_RANDOM);
  return key;
}

Result<Bytes> publicKeyOf(ByteView privateKey) {
  // Only a 32-byte secret is accepted; any other length fails before libgcrypt is used.
  if (privateKey.size() != 32) return Error{"a private key is 32 bytes"};
  cryptoInit();
  Sexp key;
  gcry_error_t rc = gcry_sexp_build(&key.s, nullptr,
                                    "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))", 32,
                                    privateKey.data());
  if (rc) return gcryptError("cannot read the private key", rc);
  gcry_ctx_t ctx = nullptr;
  rc = gcry_mpi_ec_new(&ctx, key.s, nullptr);
  if (rc) return gcryptError("cannot read the private key", rc);
  // "q@eddsa" derives the encoded public point from the secret.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  // The context is released before q is checked. q was requested as a copy (flag 1), so it is
  // released on its own below.
  gcry_ctx_release(ctx);
  if (!q) return Error{"cannot derive the public key"};
  unsigned int bits = 0;
  auto p = static_cast<const std::uint8_t*>(gcry_mpi_get_opaque(q, &bits));
  Bytes out;
  // Only a 256-bit opaque value is taken as the encoded point; anything else leaves out empty and
  // ends in the error below.
  if (p && bits == 256) out.assign(p, p + 32);
  gcry_mpi_release(q);
  if (out.size() != 32) return Error{"cannot derive the public key"};
  return out;
}

Result<Bytes> signEd25519(ByteView privateKey, ByteView message) {
  auto publicKey = publicKeyOf(privateKey);
  if (!publicKey) return publicKey.error();
  // The %b length argument is an int, so longer messages are refused rather than cut short by the
  // cast.
  if (message.size() > 0x7fffffff) return Error{"message too long to sign"};
  Sexp key, data, sig;
  // The secret expression carries both q and d, which is why the public key is derived first.
  gcry_error_t rc = gcry_sexp_build(
      &key.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))", 32,
      publicKey->data(), 32, privateKey.data());
  if (rc) return gcryptError("cannot read the private key", rc);
  // The eddsa flag with SHA-512 over the raw message gives pure Ed25519, not a pre-hashed variant.
  rc = gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                       static_cast<int>(message.size()), message.data());
  if (rc) return gcryptError("cannot prepare the message", rc);
  rc = gcry_pk_sign(&sig.s, data.s, key.s);
  if (rc) return gcryptError("signing failed", rc);
  auto r = fixedWidth(sig.s, "r", 32);
  if (!r) return r.error();
  auto s = fixedWidth(sig.s, "s", 32);
  if (!s) return s.error();
  // The result is r followed by s, 64 bytes in all.
  Bytes out = std::move(r).value();
  out.insert(out.end(), s->begin(), s->end());
  return out;
}

}  // namespace tavix::pack

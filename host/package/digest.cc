/*
 * Hashes byte spans with libgcrypt and returns lowercase hex. The one-shot sha and md5Hex share
 * digestHex, while Sha256 keeps an open SHA-256 handle that update feeds piece by piece. Every
 * entry point calls cryptoInit first, so libgcrypt is set up once before any hashing.
 */
#include "package/digest.h"

#include <gcrypt.h>

#include <cstdlib>
#include <mutex>

namespace tavix {

void cryptoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) std::abort();
    // Only public data is hashed and verified here: no secure memory needed.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

namespace {
std::string digestHex(int algo, ByteView bytes) {
  cryptoInit();
  // 32 bytes holds the largest digest used here, SHA-256. MD5 fills only the first 16, and the
  // algorithm's digest length decides how many bytes are encoded.
  unsigned char out[32];
  gcry_md_hash_buffer(algo, out, bytes.data(), bytes.size());
  return hexLower(ByteView(out, gcry_md_get_algo_dlen(algo)));
}
}  // namespace

std::string sha(ByteView bytes) { return digestHex(GCRY_MD_SHA256, bytes); }

std::string md5Hex(ByteView bytes) { return digestHex(GCRY_MD_MD5, bytes); }

Sha256::Sha256() : handle_(nullptr) {
  cryptoInit();
  gcry_md_hd_t h;
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) std::abort();
  handle_ = h;
}

Sha256::~Sha256() { gcry_md_close(static_cast<gcry_md_hd_t>(handle_)); }

void Sha256::update(ByteView bytes) {
  gcry_md_write(static_cast<gcry_md_hd_t>(handle_), bytes.data(), bytes.size());
}

std::string Sha256::hexDigest() {
  auto h = static_cast<gcry_md_hd_t>(handle_);
  return hexLower(ByteView(gcry_md_read(h, GCRY_MD_SHA256), 32));
}

}  // namespace tavix

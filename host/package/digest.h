// SHA-256 and MD5 through libgcrypt, as lowercase hexadecimal text.
#pragma once

#include <string>

#include "common/encoding.h"

namespace tavix {

/// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha(ByteView bytes);

/// MD5 of `bytes` as 32 lowercase hexadecimal digits.
std::string md5Hex(ByteView bytes);

/// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView bytes);
  /// The digest as 64 lowercase hexadecimal digits; call once.
  std::string hexDigest();

 private:
  void* handle_;
};

/// Makes libgcrypt ready; safe to call from any thread, any number of times.
void cryptoInit();

}  // namespace tavix

// Ed25519 keys and signing for the release tool. The host only verifies;
// signing lives here so the updater itself carries no signing code.
#pragma once

#include "common/encoding.h"
#include "common/result.h"

namespace tavix::pack {

/// 32 fresh secret bytes (the RFC 8032 private key) from libgcrypt's
/// strong random source.
Bytes newPrivateKey();

/// The 32-byte public key of a 32-byte private key.
Result<Bytes> publicKeyOf(ByteView privateKey);

/// The 64-byte pure Ed25519 signature of `message`.
Result<Bytes> signEd25519(ByteView privateKey, ByteView message);

}  // namespace tavix::pack

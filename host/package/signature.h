// Ed25519 (RFC 8032, pure variant) verification of the signed manifest.
#pragma once

#include <string_view>

#include "common/encoding.h"

namespace tavix {

/// Marks a signed message as a version-2 update manifest of this product;
/// the release tool signs with the same text. Exactly 24 ASCII characters.
inline constexpr std::string_view kManifestDomain = "tavix-update-manifest-v2";
static_assert(kManifestDomain.size() == 24);

/// The domain text, one zero byte, then the manifest bytes as they are.
Bytes signedManifestMessage(ByteView manifest);

/// Pure Ed25519: true only for a 32-byte key and a 64-byte signature that
/// verifies over the whole message.
bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace tavix

// The release signer's Ed25519 public key that this program trusts. It is
// defined outside the host library, so each executable chooses its key: the
// product links tavix_release_key, the end-to-end test build tavix_test_key.
#pragma once

#include <string_view>

namespace tavix {

/// The key as 64 hexadecimal digits followed by a line end.
std::string_view releaseKeyText();

}  // namespace tavix

// Matching JSON member names the way the host's decoders do: regardless of
// letter case, with Unicode simple case folding.
#pragma once

#include <string_view>

namespace tavix {

/// Whether the member name `key` (UTF-8) equals `name` regardless of letter
/// case. `name` must be ASCII. Besides ASCII letters, the Kelvin sign
/// U+212A folds to "k" and the long s U+017F to "s", the only non-ASCII
/// characters that fold to ASCII letters.
bool keyMatches(std::string_view key, std::string_view name);

}  // namespace tavix

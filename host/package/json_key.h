// Matching JSON member names to record fields the way the updater's decoders
// do: exactly, or else ignoring letter case.
#pragma once

#include <string_view>

namespace tavix {

/// True when the member `name` (UTF-8, as decoded from JSON) selects the
/// field `field` (ASCII): an exact match, or a match under Unicode simple
/// case folding. Besides the ASCII letters, only U+212A KELVIN SIGN (folds
/// to k) and U+017F LATIN SMALL LETTER LONG S (folds to s) fold onto ASCII,
/// so every other non-ASCII character makes the match fail. Underscores and
/// hyphens are compared as they are.
bool jsonKeyMatches(std::string_view field, std::string_view name);

}  // namespace tavix

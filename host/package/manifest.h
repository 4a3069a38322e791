// Strict decoding of a package's "manifest.json" and the rules on its values.
#pragma once

#include <string_view>

#include "common/result.h"
#include "package/firmware.h"

namespace tavix {

/// Decodes the first JSON value of `text` into a Manifest and checks that
/// only white space follows it. Member names match fields exactly or else
/// ignoring case (jsonKeyMatches); an unmatched name, a value of the wrong
/// kind or a JSON syntax error fails with "Invalid package manifest: " and a
/// description; anything but white space after the value fails with
/// "Trailing manifest data". A top-level null gives an empty Manifest.
Result<Manifest> decodeManifest(std::string_view text);

/// The whole text is a release version such as 1.3.0 or 10.0.0-rc.1.
bool validVersion(std::string_view text);

/// The whole text is 64 lowercase hexadecimal digits.
bool validDigest(std::string_view text);

/// Fixed values and version rule: "format", "schema", "board_profile",
/// "target", "flash_size", "app_offset" and "version".
bool manifestTargetsThisDevice(const Manifest& m);

/// The compatibility list holds 1 to 128 entries.
bool compatibleListSizeValid(const Manifest& m);

/// One compatibility entry follows the version, size and digest rules.
bool compatibleEntryValid(const KnownApp& app);

}  // namespace tavix

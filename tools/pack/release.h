// Assembling a signed release package from its parts.
#pragma once

#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/result.h"
#include "package/firmware.h"

namespace tavix::pack {

/// A manifest for this device with the digests of `image` and `partition`
/// filled in; version, compatibility list, notes and the hardware flag are
/// the caller's.
Manifest releaseManifest(std::string_view version, ByteView image, ByteView partition);

/// The manifest as JSON text, two-space indented, members in record order.
std::string manifestText(const Manifest& manifest);

/// Signs `manifest` (the exact bytes to ship) and zips it with the
/// signature, the image and the partition table, always in the same way.
Result<Bytes> buildPackage(std::string_view manifest, ByteView privateKey, ByteView image,
                           ByteView partition);

}  // namespace tavix::pack

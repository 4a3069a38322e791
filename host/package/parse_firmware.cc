// Kept apart from the pipeline so that programs checking packages against
// keys of their own need no compiled-in release key.
#include "package/package.h"
#include "package/release_key.h"

namespace tavix {

Result<FirmwarePtr> parseFirmware(ByteView package) {
  auto key = decodeReleaseKey(releaseKeyText());
  if (!key) return key.error();
  return parseFirmwareWithKey(package, key.value());
}

}  // namespace tavix

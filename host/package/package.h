// The package pipeline: every check of a ".tavix" update package, in order,
// and the firmware record that an accepted package becomes.
#pragma once

#include <string>

#include "common/encoding.h"
#include "common/result.h"
#include "package/firmware.h"

namespace tavix {

/// Largest package accepted, in bytes (6 MiB).
inline constexpr std::size_t kMaxPackageSize = 0x600000;

/// Decodes the compiled-in release verification key and checks `package`
/// against it; the error text is the message for the user.
Result<FirmwarePtr> parseFirmware(ByteView package);

/// Checks `package` completely against the Ed25519 public key `key` and
/// builds its record; the first failing check's message is the error.
/// Touches no shared state, so it may run on several threads at once.
Result<FirmwarePtr> parseFirmwareWithKey(ByteView package, ByteView key);

/// Decodes a key text (64 hexadecimal digits, white space around them
/// allowed) to its 32 bytes, or fails with the invalid-key message.
Result<Bytes> decodeReleaseKey(std::string_view text);

/// The record's compact JSON form as the page receives it: id, manifest,
/// image and partition in Base64, md5.
std::string firmwareJson(const Firmware& firmware);

}  // namespace tavix

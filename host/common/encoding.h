// Byte and text encodings shared by the host: hexadecimal and Base64.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

/// Lowercase hexadecimal, two digits per byte, high half first.
std::string hexLower(ByteView bytes);

/// Decodes hexadecimal digits of either case; nullopt on an odd count or a
/// character that is not a digit.
std::optional<Bytes> hexDecode(std::string_view text);

/// Standard Base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
std::string base64Encode(ByteView bytes);
/// Appends the Base64 text of `bytes` to `out`.
void appendBase64(std::string& out, ByteView bytes);

/// A view of text as bytes and back, without copying.
inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tavix

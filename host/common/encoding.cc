/*
 * Converts bytes to lowercase hex, hex of either case back to bytes, and bytes to padded Base64,
 * each by table lookup; base64Encode is appendBase64 into an empty string.
 */
#include "common/encoding.h"

namespace tavix {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a character that is not hex, which hexDecode turns into nullopt.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hexLower(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High four bits first: 0xA5 gives "a5".
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void appendBase64(std::string& out, ByteView bytes) {
  std::size_t at = out.size();
  // Grows the string once to the full padded length: 5 bytes need (5 + 2) / 3 * 4 = 8 characters.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  std::size_t i = 0;
  // Written through a pointer into space made once: this runs over whole
  // application images.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[v >> 12 & 63];
    *p++ = kBase64[v >> 6 & 63];
    *p++ = kBase64[v & 63];
  }
  // One leftover byte writes two characters and two "="; two leftover bytes write three characters
  // and one "=".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[v >> 12 & 63];
    *p++ = rest == 2 ? kBase64[v >> 6 & 63] : '=';
    *p++ = '=';
  }
}

std::string base64Encode(ByteView bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

}  // namespace tavix

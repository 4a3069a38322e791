#include "storage/json_keys.h"

#include <cstdint>

namespace tavix {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool keyMatches(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (lowerAscii(static_cast<char>(c)) != lowerAscii(want)) return false;
      ++i;
      continue;
    }
    // Both folding characters are two- or three-byte sequences.
    std::string_view rest = key.substr(i);
    char folded;
    if (rest.substr(0, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded = 'k';
      i += 3;
    } else if (rest.substr(0, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (lowerAscii(want) != folded) return false;
  }
  return i == key.size();
}

}  // namespace tavix

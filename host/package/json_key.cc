/*
 * Compares a JSON member name with an ASCII field name, first exactly and then by walking the
 * field one character at a time while consuming one to three bytes of the name per step.
 */
#include "package/json_key.h"

namespace tavix {

namespace {
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool jsonKeyMatches(std::string_view field, std::string_view name) {
  if (field == name) return true;
  std::size_t i = 0;
  for (char f : field) {
    if (i >= name.size()) return false;
    char folded;
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      folded = lowerAscii(static_cast<char>(c));
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded = 'k';
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != lowerAscii(f)) return false;
  }
  // The name must be used up as well, so "formats" does not match "format".
  return i == name.size();
}

}  // namespace tavix

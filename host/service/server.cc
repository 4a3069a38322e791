/*
 * Returns the program version, computed once on first call from the compiled-in version text with
 * leading and trailing spaces, tabs, CR and LF removed.
 */
#include "service/server.h"

#include "service/version.h"

namespace tavix {

std::string_view programVersion() {
  static const std::string version = [] {
    std::string_view text = kVersionFile;
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    // Text made only of blanks yields an empty version rather than an out-of-range substring.
    if (first == std::string_view::npos) return std::string();
    auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
  }();
  return version;
}

}  // namespace tavix

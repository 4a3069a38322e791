/*
 * Cleans a path lexically with a stack of its elements, then rejoins them with the caller's
 * separator, so POSIX and Windows code share it.
 */
#include "platform/path_clean.h"

#include <vector>

namespace tavix::platform {

std::string cleanPath(std::string_view path, char sep) {
  if (path.empty()) return ".";
  bool rooted = path[0] == sep;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find(sep, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." pops only a real element; with none left it is kept when relative ("../a") and
      // dropped when rooted ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace tavix::platform

// The page's files, compiled into the program at build time.
#pragma once

#include <span>
#include <string_view>

namespace tavix {

struct WebFile {
  std::string_view path;  // relative to the web root, "/" separated
  std::string_view data;
};

/// Every file of the web root, sorted by path in byte order.
std::span<const WebFile> webRoot();

}  // namespace tavix

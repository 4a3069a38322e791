// Serves the compiled-in web root.
#pragma once

#include <string_view>

#include "service/reply.h"

namespace tavix {

/// The reply for a GET or HEAD of `path` (decoded, starting with "/"):
/// the file, a folder's index.html, or a plain-text 404.
Reply serveStatic(std::string_view method, std::string_view path);

/// The content type the page relies on for a file name's extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace tavix

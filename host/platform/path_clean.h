// Lexical path cleaning shared by the platform files.
#pragma once

#include <string>
#include <string_view>

namespace tavix::platform {

/// The shortest path equivalent to `path` by purely lexical processing:
/// repeated separators collapse, "." elements go, ".." removes the element
/// before it where there is one; an empty result becomes ".".
std::string cleanPath(std::string_view path, char separator);

}  // namespace tavix::platform

#pragma once

#include <string>

namespace tavix {

/// 24 bytes from the system's secure random source as 48 lowercase
/// hexadecimal digits. Ends the process if the source fails.
std::string randomID();

}  // namespace tavix

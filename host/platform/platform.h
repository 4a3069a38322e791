// What differs between Windows and Linux, behind one header. The rest of
// the host never tests the operating system itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavix::platform {

/// Fills `out` from the operating system's secure random source; ends the
/// process abnormally if the source fails.
void secureRandom(void* out, std::size_t size);

/// The user's home folder, or the platform's error.
Result<std::string> homeDir();

/// The user's configuration folder (roaming AppData on Windows,
/// $XDG_CONFIG_HOME or ~/.config elsewhere), or the platform's error.
Result<std::string> configDir();

/// Joins path elements with the platform's separator and cleans the result
/// lexically (no repeated separators, no "." elements, ".." resolved).
std::string joinPath(std::string_view a, std::string_view b);

/// The value of an environment variable, empty when unset.
std::string getEnv(const char* name);

/// Starts a browser on `url` without waiting for it: Edge, then Chrome,
/// then the system's handler for web addresses.
Status openBrowser(const std::string& url);

/// The program's arguments after its name, as UTF-8 text (on Windows read
/// from the system's UTF-16 command line rather than from `argv`).
std::vector<std::string> commandLineArguments(int argc, char** argv);

/// Prepares standard output and error for the banner and error lines
/// (a GUI program on Windows has to attach them first).
void initConsole();

}  // namespace tavix::platform

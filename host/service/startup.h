// From the command line to serving, and back to an exit status.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/result.h"
#include "service/options.h"
#include "service/server.h"

namespace tavix {

/// What start-up takes from its surroundings; tests replace parts of it.
struct Environment {
  std::ostream* out = nullptr;  // the banner; standard output when null
  Lifetime lifetime;
  std::function<Status(const std::string& url)> openBrowser;  // the platform's when empty
  /// Called once serving is about to begin (tests take the address here).
  std::function<void(server&)> onServing;
};

/// Starts the service with the given options and serves until it is
/// stopped. Every start-up failure comes back as an error before anything
/// is printed.
Status run(const Options& options, Environment env = {});

/// The whole program: parses `args` (without the program name), runs, and
/// returns the exit status, writing the usage or fatal line as needed.
int runMain(const std::string& program, const std::vector<std::string>& args);

/// The fatal line: local "yyyy/mm/dd hh:mm:ss", a blank, the text.
std::string fatalLine(const std::string& text);

}  // namespace tavix

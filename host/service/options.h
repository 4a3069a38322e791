// The command line: four options, parsed the way the updater documents them.
#pragma once

#include <string>
#include <vector>

namespace tavix {

struct Options {
  bool noBrowser = false;
  std::string listen = "127.0.0.1:0";
  std::string backupDir;
  std::string preferencesDir;
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Invalid };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string message;  // the parser's complaint when Invalid
};

/// Parses the arguments after the program name. Each option takes one or
/// two leading dashes; a text option takes its value after "=" or as the
/// next argument; a boolean takes a value only after "="; parsing stops at
/// "--" or the first argument that is not an option.
ParsedOptions parseOptions(const std::vector<std::string>& args);

/// The usage text, ending with a line feed.
std::string usageText(const std::string& program);

}  // namespace tavix

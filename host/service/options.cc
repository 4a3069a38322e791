/*
 * Command-line flags are parsed against one fixed table, kOptions, and the usage text is printed
 * from that same table. parseOptions walks the arguments in order and stops at the first error, at
 * -h or -help, at "--", or at the first non-option. Known text flags are stored through assign.
 */
#include "service/options.h"

#include <string_view>

namespace tavix {

namespace {

struct OptionSpec {
  const char* name;
  bool boolean;
  const char* help;
  const char* defaultText;  // shown in the usage when not empty
};

// Sorted by name, as the usage lists them.
constexpr OptionSpec kOptions[] = {
    {"backup-dir", false, "Override the device-backup folder", ""},
    {"listen", false, "Loopback address (port 0 chooses an available port)", "127.0.0.1:0"},
    {"no-browser", true, "Print the local URL without opening a browser", ""},
    {"preferences-dir", false, "Override the updater-preferences folder", ""},
};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// Only these twelve spellings count; "yes" or an empty value is rejected, and out is written only
// on a match.
bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return out = false, true;
  return false;
}

void assign(Options& o, std::string_view name, std::string value) {
  if (name == "listen") o.listen = std::move(value);
  else if (name == "backup-dir") o.backupDir = std::move(value);
  else if (name == "preferences-dir") o.preferencesDir = std::move(value);
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions r;
  // Each error path returns a copy of r marked Invalid with the given message.
  auto invalid = [&](std::string message) {
    r.outcome = ParsedOptions::Outcome::Invalid;
    r.message = std::move(message);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument without a leading dash ends parsing with outcome Run; later
    // arguments are ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    // "---listen=x" leaves the name "-listen" and "-=x" leaves "=x"; both are rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return invalid("bad flag syntax: " + std::string(arg));
    std::string_view value;
    bool hasValue = false;
    // The split is at the first '=', so "--listen=a=b" gives the name "listen" and the value
    // "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionSpec* spec = findOption(name);
    if (!spec) {
      // Help is checked only for names not in the table, and a value is ignored, so "-h=1" also
      // asks for help.
      if (name == "h" || name == "help") {
        r.outcome = ParsedOptions::Outcome::Help;
        return r;
      }
      return invalid("flag provided but not defined: -" + std::string(name));
    }
    if (spec->boolean) {
      bool b = true;
      if (hasValue && !parseBool(value, b))
        return invalid("invalid boolean value \"" + std::string(value) + "\" for -" +
                       std::string(name) + ": parse error");
      // The value is written to noBrowser, the table's only boolean option.
      r.options.noBrowser = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return invalid("flag needs an argument: -" + std::string(name));
      // The next argument is taken as it stands, even when it starts with a dash.
      value = args[++i];
    }
    assign(r.options, name, std::string(value));
  }
  return r;
}

std::string usageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    text += "  -";
    text += o.name;
    if (!o.boolean) text += " string";
    text += "\n    \t";
    text += o.help;
    // An empty defaultText leaves out the "(default ...)" part.
    if (*o.defaultText) {
      text += " (default \"";
      text += o.defaultText;
      text += "\")";
    }
    text += '\n';
  }
  return text;
}

}  // namespace tavix

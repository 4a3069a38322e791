/*
 * Tests for parseOptions and usageText. They cover the defaults for an empty command line, the
 * forms each option accepts and where parsing stops, the help flags, the exact error message for
 * each kind of bad argument, and that the usage names every option together with its help text.
 */
#include "service/options.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(Options, DefaultsWhenEmpty) {
  auto r = parseOptions({});
  EXPECT_EQ(r.outcome, Outcome::Run);
  EXPECT_FALSE(r.options.noBrowser);
  EXPECT_EQ(r.options.listen, "127.0.0.1:0");
  EXPECT_EQ(r.options.backupDir, "");
  EXPECT_EQ(r.options.preferencesDir, "");
}

TEST(Options, Syntax) {
  struct Case {
    std::vector<std::string> args;
    bool noBrowser;
    std::string listen, backupDir;
  };
  // Each case checks noBrowser, listen and backupDir. A case that stops early shows that a later
  // "-listen x" or "-listen=x" leaves listen at its default.
  const Case cases[] = {
      {{"-no-browser"}, true, "127.0.0.1:0", ""},
      {{"--no-browser"}, true, "127.0.0.1:0", ""},
      {{"-no-browser=false"}, false, "127.0.0.1:0", ""},
      {{"--no-browser=T"}, true, "127.0.0.1:0", ""},
      {{"-listen", "127.0.0.1:8080"}, false, "127.0.0.1:8080", ""},
      {{"--listen=127.0.0.1:9"}, false, "127.0.0.1:9", ""},
      // A text option takes the next argument even when it looks like an option.
      {{"-backup-dir", "-no-browser"}, false, "127.0.0.1:0", "-no-browser"},
      {{"-backup-dir="}, false, "127.0.0.1:0", ""},
      // Parsing stops at the first non-option and after "--".
      {{"-no-browser", "extra", "-listen", "x"}, true, "127.0.0.1:0", ""},
      {{"--", "-no-browser"}, false, "127.0.0.1:0", ""},
      {{"-no-browser", "-", "-listen=x"}, true, "127.0.0.1:0", ""},
      // A boolean takes no separate value: "false" here is a non-option.
      {{"-no-browser", "false", "-listen=x"}, true, "127.0.0.1:0", ""},
  };
  for (const auto& c : cases) {
    auto r = parseOptions(c.args);
    // ASSERT ends the test at the first case that does not parse as Run, and each failure is
    // tagged with that case's first argument.
    ASSERT_EQ(r.outcome, Outcome::Run) << c.args[0];
    EXPECT_EQ(r.options.noBrowser, c.noBrowser) << c.args[0];
    EXPECT_EQ(r.options.listen, c.listen) << c.args[0];
    EXPECT_EQ(r.options.backupDir, c.backupDir) << c.args[0];
  }
}

TEST(Options, HelpAndErrors) {
  EXPECT_EQ(parseOptions({"-h"}).outcome, Outcome::Help);
  EXPECT_EQ(parseOptions({"--help"}).outcome, Outcome::Help);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-no-browser=maybe"}, "invalid boolean value \"maybe\" for -no-browser: parse error"},
      {{"---listen=x"}, "bad flag syntax: ---listen=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto r = parseOptions(c.args);
    EXPECT_EQ(r.outcome, Outcome::Invalid) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Options, UsageListsEveryOptionWithItsHelp) {
  std::string usage = usageText("tavix-updater");
  // Only substrings are checked, so the order and exact layout of the usage can change without
  // failing this test.
  for (const char* text :
       {"-no-browser", "Print the local URL without opening a browser", "-listen string",
        "Loopback address (port 0 chooses an available port)", "-backup-dir string",
        "Override the device-backup folder", "-preferences-dir string",
        "Override the updater-preferences folder"})
    EXPECT_NE(usage.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace tavix

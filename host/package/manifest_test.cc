/*
 * Tests member-name matching, manifest decoding with its error texts and trailing-data rule, and
 * the value rules, mostly as tables of inputs and expected outcomes.
 */
#include "package/manifest.h"

#include <gtest/gtest.h>

#include "package/json_key.h"

namespace tavix {
namespace {

constexpr std::string_view kPrefix = "Invalid package manifest: ";

TEST(JsonKeyMatches, FoldsCaseOnlyOntoTheSameAsciiLetters) {
  struct Case {
    std::string_view field, name;
    bool match;
  };
  // Field letters are folded too, so "schema" matches a long s followed by "CHEMA". A trailing NUL
  // makes the name one byte longer, so it fails.
  const Case cases[] = {
      {"format", "format", true},
      {"format", "FORMAT", true},
      {"board_profile", "Board_Profile", true},
      {"board_profile", "board-profile", false},
      {"board_profile", "boardprofile", false},
      {"flash_size", "fla\xC5\xBFh_size", true},   // U+017F long s
      {"schema", "\xC5\xBF" "CHEMA", true},
      {"kind", "\xE2\x84\xAAind", true},          // U+212A Kelvin sign
      {"format", "f\xC3\xB6rmat", false},          // another non-ASCII letter
      {"format", "forma", false},
      {"format", "formats", false},
      {"format", "", false},
      {"format", std::string_view("format\0", 7), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(jsonKeyMatches(c.field, c.name), c.match) << c.field << " vs " << c.name;
}

TEST(DecodeManifest, DecodesEveryFieldAndIgnoresMemberCase) {
  // Decoding applies no value rules: "a" and "b" are accepted as digests and SIZE -5 is stored,
  // though compatibleEntryValid would later refuse them.
  auto m = decodeManifest(R"({"Format":"tavix-update","SCHEMA":2,"version":"1.3.0",
    "Board_Profile":"v2","target":"esp32s3","flash_size":16777216,"app_offset":65536,
    "app_sha256":"a","partition_sha256":"b","release_notes":"caf\u00e9 \"x\"",
    "hardware_tested":true,
    "compatible_apps":[{"Version":"1.2.0","SIZE":-5,"sha256":"c"},null]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Format, "tavix-update");
  EXPECT_EQ(m->Schema, 2);
  EXPECT_EQ(m->Board, "v2");
  EXPECT_EQ(m->FlashSize, 16777216);
  EXPECT_EQ(m->AppOffset, 65536);
  EXPECT_EQ(m->Notes, "caf\xC3\xA9 \"x\"");
  EXPECT_TRUE(m->HardwareTested);
  ASSERT_EQ(m->Compatible.size(), 2u);
  EXPECT_EQ(m->Compatible[0].Version, "1.2.0");
  EXPECT_EQ(m->Compatible[0].Size, -5);
  EXPECT_EQ(m->Compatible[0].SHA256, "c");
  EXPECT_EQ(m->Compatible[1].Version, "");  // a null element is an empty entry
}

TEST(DecodeManifest, NullsRepeatsAndMissingMembers) {
  // A later member overwrites an earlier one. Null leaves schema at 2, target at "x" and
  // hardware_tested true, and release_notes, never given, stays empty.
  auto m = decodeManifest(
      R"({"version":"1","version":"2","schema":2,"schema":null,"target":"x","target":null,
          "compatible_apps":[{"version":"a"}],"compatible_apps":[{"version":"b"},{}],
          "hardware_tested":true,"hardware_tested":null})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Version, "2");
  EXPECT_EQ(m->Schema, 2);
  EXPECT_EQ(m->Target, "x");
  EXPECT_TRUE(m->HardwareTested);
  ASSERT_EQ(m->Compatible.size(), 2u);  // the later list replaces the earlier one
  EXPECT_EQ(m->Compatible[0].Version, "b");
  EXPECT_EQ(m->Notes, "");

  // A null list after a non-empty one empties it, unlike null for any other field.
  auto emptied = decodeManifest(R"({"compatible_apps":[{}],"compatible_apps":null})");
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->Compatible.empty());

  // A top-level null moves straight to Done, so every field keeps its default.
  auto nothing = decodeManifest(" null ");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->Format, "");
}

TEST(DecodeManifest, RefusesWithADescription) {
  struct Case {
    std::string_view json;
    std::string description;  // empty: only the prefix is checked
  };
  // Cases with an empty description must still fail with the prefix. For example,
  // -9223372036854775809 arrives as a double with no '.' or 'e' and reports out of range. "true"
  // as a string gives "must be true or false, not a string", and {} for compatible_apps gives
  // "must be an array of objects, not an object".
  const Case cases[] = {
      {R"({"format":"x","board-profile":"v2"})", R"(json: unknown field "board-profile")"},
      {R"({"notes":""})", R"(json: unknown field "notes")"},
      {R"({"signature":"x"})", R"(json: unknown field "signature")"},
      {R"({"compatible_apps":[{"version":"1.0.0","extra":1}]})", R"(json: unknown field "extra")"},
      {R"({"a\"b":1})", R"(json: unknown field "a\"b")"},
      {R"({"schema":2.0})", R"(json: field "schema" must be an integer, not 2.0)"},
      {R"({"schema":2e0})", R"(json: field "schema" must be an integer, not 2e0)"},
      {R"({"schema":"2"})", R"(json: field "schema" must be an integer, not a string)"},
      {R"({"schema":true})", R"(json: field "schema" must be an integer, not a boolean)"},
      {R"({"schema":9223372036854775808})",
       R"(json: number 9223372036854775808 for field "schema" is out of range)"},
      {R"({"schema":-9223372036854775809})", ""},
      {R"({"format":2})", R"(json: field "format" must be a string, not a number)"},
      {R"({"format":{}})", R"(json: field "format" must be a string, not an object)"},
      {R"({"hardware_tested":"true"})", ""},
      {R"({"compatible_apps":{}})", ""},
      {R"({"compatible_apps":["1.0.0"]})",
       R"(json: elements of "compatible_apps" must be objects, not a string)"},
      {R"({"compatible_apps":[{"size":"288"}]})",
       R"(json: field "compatible_apps.size" must be an integer, not a string)"},
      {R"([])", "json: the manifest must be an object, not an array"},
      {R"("text")", "json: the manifest must be an object, not a string"},
      {"2", "json: the manifest must be an object, not a number"},
      {"", "json: unexpected end of input"},
      {R"({"format":"x")", "json: unexpected end of input"},
      {R"({"format":"x",})", ""},
      {R"({'format':'x'})", ""},
      {"{\"format\":\"\xFF\"}", ""},  // not UTF-8
      // A syntax error anywhere in the value wins over an unknown member.
      {R"({"bogus":1,"format":})", ""},
  };
  // Default parse_options reject the trailing comma, the single quotes and the 0xFF byte as syntax
  // errors.
  for (const Case& c : cases) {
    auto m = decodeManifest(c.json);
    ASSERT_FALSE(m) << c.json;
    const std::string& message = m.error().message;
    ASSERT_EQ(message.substr(0, kPrefix.size()), kPrefix) << c.json;
    if (!c.description.empty()) EXPECT_EQ(message.substr(kPrefix.size()), c.description) << c.json;
    // Makes sure some text follows the prefix, so a fault with an empty description fails the
    // test.
    EXPECT_GT(message.size(), kPrefix.size()) << c.json;
  }
  // The unknown member "bogus" sets a fault first, yet the later syntax error is what gets
  // reported.
  EXPECT_EQ(decodeManifest(R"({"bogus":1,"format":})").error().message.find("unknown"),
            std::string::npos);
}

TEST(DecodeManifest, OnlyWhiteSpaceMayFollowTheValue) {
  EXPECT_TRUE(decodeManifest("{\"format\":\"x\"}\n  \t\r\n"));
  EXPECT_TRUE(decodeManifest("  \n{}"));
  // Each input has something other than space, tab, LF or CR after the first value. \v does not
  // count as white space, and "null 1" shows that a top-level null is a complete value.
  for (std::string_view json : {"{}{}", "{} {}", "{}x", "{}]", "{} null", "{}\v", "null 1"}) {
    auto m = decodeManifest(json);
    ASSERT_FALSE(m) << json;
    EXPECT_EQ(m.error().message, "Trailing manifest data") << json;
  }
  // Decoding faults of the first value come before the trailing check.
  EXPECT_EQ(decodeManifest(R"({"x":1} {})").error().message.substr(0, kPrefix.size()), kPrefix);
}

TEST(ValueRules, Version) {
  // Leading zeros are allowed, and the suffix may hold more hyphens and dots.
  for (std::string_view v : {"1.3.0", "10.0.0-rc.1", "1.2.3+build.7", "01.002.0003", "1.2.3-a-b.c"})
    EXPECT_TRUE(validVersion(v)) << v;
  // An empty suffix, a + inside a - suffix, surrounding white space and a newline all fail,
  // because regex_match must cover the whole text.
  for (std::string_view v : {"1.3", "v1.3.0", "1.3.0-", "1.3.0-rc+1", "1.3.0\n", " 1.3.0", "",
                             "1..3.0", "1.3.0_rc", "\xEF\xBC\x91.3.0"})
    EXPECT_FALSE(validVersion(v)) << v;
  // A long suffix is matched without recursion.
  EXPECT_TRUE(validVersion("1.2.3-" + std::string(200000, 'a')));
}

TEST(ValueRules, Digest) {
  // Only lowercase hex of exactly 64 characters passes. Upper case, 63 or 65 characters, a
  // trailing newline and a 'g' all fail.
  std::string digest(64, 'a');
  EXPECT_TRUE(validDigest(digest));
  EXPECT_TRUE(validDigest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validDigest(std::string(64, 'A')));
  EXPECT_FALSE(validDigest(std::string(63, 'a')));
  EXPECT_FALSE(validDigest(std::string(65, 'a')));
  EXPECT_FALSE(validDigest(digest + "\n"));
  EXPECT_FALSE(validDigest(std::string(63, 'a') + "g"));
}

TEST(ValueRules, FixedValues) {
  Manifest good;
  good.Format = "tavix-update";
  good.Schema = 2;
  good.Version = "1.3.0";
  good.Board = "v2";
  good.Target = "esp32s3";
  good.FlashSize = 16777216;
  good.AppOffset = 65536;
  EXPECT_TRUE(manifestTargetsThisDevice(good));
  // Each lambda breaks exactly one condition, including letter case in format and board_profile,
  // which are compared exactly.
  std::vector<std::function<void(Manifest&)>> breaks = {
      [](Manifest& m) { m.Format = "Tavix-update"; },
      [](Manifest& m) { m.Format = "tavix-updaTe"; },
      [](Manifest& m) { m.Schema = 1; },
      [](Manifest& m) { m.Board = "V2"; },
      [](Manifest& m) { m.Target = "esp32"; },
      [](Manifest& m) { m.FlashSize = 8388608; },
      [](Manifest& m) { m.AppOffset = 0x20000; },
      [](Manifest& m) { m.Version = "1.3"; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    Manifest m = good;
    breaks[i](m);
    // The index in the message tells which break was wrongly accepted.
    EXPECT_FALSE(manifestTargetsThisDevice(m)) << i;
  }
}

TEST(ValueRules, CompatibilityEntries) {
  const std::string digest(64, 'b');
  // Sizes 288 and 4194304 pass and one step past either fails. A default entry fails on its empty
  // version.
  EXPECT_TRUE(compatibleEntryValid({"1.0.0", 288, digest}));
  EXPECT_TRUE(compatibleEntryValid({"1.0.0", 4194304, digest}));
  EXPECT_FALSE(compatibleEntryValid({"1.0.0", 287, digest}));
  EXPECT_FALSE(compatibleEntryValid({"1.0.0", 4194305, digest}));
  EXPECT_FALSE(compatibleEntryValid({"1.0.0", -288, digest}));
  EXPECT_FALSE(compatibleEntryValid({"1.0", 288, digest}));
  EXPECT_FALSE(compatibleEntryValid({"1.0.0", 288, std::string(64, 'B')}));
  EXPECT_FALSE(compatibleEntryValid({}));
}

}  // namespace
}  // namespace tavix

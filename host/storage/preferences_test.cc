/*
 * Exercises loading and saving the language preference in a scratch folder on the real disk. The
 * fixture points the context at a nested folder that does not exist yet, so the first save must
 * create it. Its helpers save a body, name the file and read back what was stored.
 */
#include "storage/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/storage_test_support.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

class PreferencesTest : public ::testing::Test {
 protected:
  // The parent "config" is missing too, so a save has to create two levels.
  PreferencesTest() { ctx.preferencesDir = scratch.sub("config/Tavix Updater"); }

  std::string file() const { return ctx.preferencesDir + "/preferences.json"; }
  Reply save(std::string_view body) { return savePreferences(ctx, asBytes(body)); }
  std::string stored() const { return std::string(asText(testing::readAll(file()))); }

  ScratchDir scratch;
  PreferencesContext ctx;
};

TEST_F(PreferencesTest, NoFileMeansNoPreferenceAndCreatesNothing) {
  Reply r = loadPreferences(ctx);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"language\":\"\"}\n");
  // Loading without a file must not create the folder.
  EXPECT_FALSE(fs::exists(scratch.sub("config")));
}

TEST_F(PreferencesTest, SaveWritesCompactFileThenLoadReadsIt) {
  Reply saved = save("{\"language\":\"zh-CN\"}");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.body, "{\"language\":\"zh-CN\"}\n");
  EXPECT_EQ(stored(), "{\"language\":\"zh-CN\"}\n");
  // 20 bytes of compact JSON plus the newline: no spaces are added.
  EXPECT_EQ(stored().size(), 21u);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const char* dir : {"config", "config/Tavix Updater"})
    EXPECT_EQ(fs::status(scratch.sub(dir)).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(loadPreferences(ctx).body, "{\"language\":\"zh-CN\"}\n");

  // A shorter value replaces the file whole.
  ASSERT_EQ(save("{\"language\":\"en\"}").status, 200u);
  // rewrite replaces the content whole, so no tail of the longer zh-CN value is left.
  EXPECT_EQ(stored(), "{\"language\":\"en\"}\n");
  EXPECT_EQ(loadPreferences(ctx).body, "{\"language\":\"en\"}\n");
}

TEST_F(PreferencesTest, AcceptedBodies) {
  std::string padded = "{\"language\":\"en\"}";
  // Pads with spaces to 256 bytes, the largest body the header allows; trailing white space is
  // accepted.
  padded.resize(256, ' ');
  for (std::string body : {std::string("{\"Language\":\"en\"}"), std::string("{\"LANGUAGE\":\"zh-CN\"}"),
                           std::string(" {\"language\":\"en\"}  \n\n\t\r "), padded}) {
    Reply r = save(body);
    EXPECT_EQ(r.status, 200u) << body;
  }
}

TEST_F(PreferencesTest, RefusedBodiesLeaveTheFileAlone) {
  // A first valid save gives a file that each refused body must leave unchanged.
  ASSERT_EQ(save("{\"language\":\"en\"}").status, 200u);
  // Refused: empty or non-object bodies, upper-case or unknown values, an empty or non-text value,
  // extra or misnamed members, trailing text and malformed JSON.
  for (const char* body :
       {"", " ", "null", "{}", "[]", "\"en\"", "{\"language\":\"EN\"}", "{\"language\":\"fr\"}",
        "{\"language\":\"\"}", "{\"language\":5}", "{\"language\":[\"en\"]}",
        "{\"language\":\"en\",\"theme\":\"dark\"}", "{\"lang\":\"en\"}",
        "{\"language\":\"en\"}{\"language\":\"en\"}", "{\"language\":\"en\"} x",
        "{\"language\":\"en\"", "{\"language\":\"zh-CN\",}"}) {
    Reply r = save(body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, "{\"error\":\"Choose English or Simplified Chinese\"}\n") << body;
  }
  EXPECT_EQ(savePreferences(ctx, std::nullopt).status, 400u);  // over 256 bytes
  EXPECT_EQ(stored(), "{\"language\":\"en\"}\n");
}

TEST_F(PreferencesTest, StoredContentReadsLeniently) {
  // Creates only the folder; each case then writes the file itself.
  fs::create_directories(ctx.preferencesDir);
  struct {
    const char* content;
    const char* language;
  } cases[] = {
      {"{\"language\":\"fr\"}\n", ""},
      {"{\"lang\":\"en\"}\n", ""},
      {"{\"LANGUAGE\":\"zh-CN\",\"other\":[1,2]}", "zh-CN"},
      {"{\"language\":\"en\"}", "en"},
      {"{\"language\":\"EN\"}", ""},
      {"{\"language\":", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    testing::writeAll(file(), c.content);
    Reply r = loadPreferences(ctx);
    EXPECT_EQ(r.status, 200u) << c.content;
    EXPECT_EQ(r.body, "{\"language\":\"" + std::string(c.language) + "\"}\n") << c.content;
  }
}

TEST_F(PreferencesTest, UnusablePathsAreServerErrors) {
  // The file's name taken by a folder.
  fs::create_directories(file());
  EXPECT_EQ(loadPreferences(ctx).body, "{\"error\":\"Could not load the language preference\"}\n");
  Reply onFolder = save("{\"language\":\"en\"}");
  EXPECT_EQ(onFolder.status, 500u);
  EXPECT_EQ(onFolder.body, "{\"error\":\"Could not save the language preference\"}\n");

  // The preferences folder is a file.
  ctx.preferencesDir = scratch.sub("blocked");
  // With a file in place of the folder, the read fails without not found and creating the folder
  // fails.
  testing::writeAll(ctx.preferencesDir, "x");
  EXPECT_EQ(loadPreferences(ctx).status, 500u);
  Reply blocked = save("{\"language\":\"en\"}");
  EXPECT_EQ(blocked.status, 500u);
  EXPECT_EQ(blocked.body, "{\"error\":\"Could not save the language preference\"}\n");
}

}  // namespace
}  // namespace tavix

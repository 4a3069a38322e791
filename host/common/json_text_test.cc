/*
 * Checks string escaping against a table of inputs and their expected quoted output, that
 * JsonObject keeps insertion order in both compact and indented layouts, and that the reply
 * helpers set the expected status, content type and body.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include "service/reply.h"

namespace tavix {
namespace {

// Quotes into a fresh string, so each case compares the entire output, quotes included.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonText, Escaping) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"C:\\Users\\x", "\"C:\\\\Users\\\\x\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"中文 ’…", "\"中文 ’…\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an
      // overlong form and an encoded surrogate each become U+FFFD per byte.
      {"a\x80z", "\"a\\ufffdz\""},
      {"\xE4\xB8", "\"\\ufffd\\ufffd\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  // The input is streamed into the failure message to show which case failed.
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
}

TEST(JsonText, ObjectKeepsMemberOrder) {
  EXPECT_EQ(JsonObject().string("z", "1").integer("a", -5).boolean("m", false).raw("n", "[1]").done(),
            "{\"z\":\"1\",\"a\":-5,\"m\":false,\"n\":[1]}");
}

TEST(JsonText, IndentedObjectHasOneMemberPerLine) {
  using Layout = JsonObject::Layout;
  EXPECT_EQ(JsonObject(Layout::Indented).string("a", "<x>").integer("b", 2).boolean("c", true).done(),
            "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 2,\n  \"c\": true\n}");
  // An indented object with no members gets no line feed.
  EXPECT_EQ(JsonObject(Layout::Indented).done(), "{}");
}

TEST(JsonText, ReplyWriters) {
  Reply ok = jsonOut("{\"ok\":true}");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.contentType, "application/json");
  // jsonOut appends a line feed to the body, which JsonObject::done does not.
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");

  Reply f = fail(400, "Bad <thing> & more");
  EXPECT_EQ(f.status, 400u);
  EXPECT_EQ(f.contentType, "application/json");
  EXPECT_EQ(f.body, "{\"error\":\"Bad \\u003cthing\\u003e \\u0026 more\"}\n");

  Reply m = methodNotAllowed();
  EXPECT_EQ(m.status, 405u);
  // A 405 reply carries no content type and an empty body.
  EXPECT_TRUE(m.contentType.empty());
  EXPECT_TRUE(m.body.empty());
}

}  // namespace
}  // namespace tavix

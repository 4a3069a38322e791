// The request gate, routing and replies, over real sockets.
#include <gtest/gtest.h>

#include "harness.h"
#include "service/static_files.h"

namespace tavix::testing {
namespace {

class Gate : public ::testing::Test {
 protected:
  // One service serves the whole suite, so the tests share its state and must leave it running.
  static void SetUpTestSuite() {
    Options o;
    // The backup folder name contains <, >, & and quote characters so the info test can check how
    // they are escaped.
    o.backupDir = "/tmp/tavix-gate-test/<b>&\"q\"";
    o.preferencesDir = "/tmp/tavix-gate-test/p";
    svc = new TestService(o);
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  static HttpResult raw(const std::string& method, const std::string& path, const std::string& fields) {
    // Every request asks for Connection: close, which sendRaw relies on to find where the reply
    // ends. Each line in `fields` must end in CRLF.
    return sendRaw(svc->host, method + " " + path + " HTTP/1.1\r\n" + fields + "Connection: close\r\n\r\n");
  }
  static std::string hostField() { return "Host: " + svc->host + "\r\n"; }
  static std::string tokenField() { return "X-Tavix-Session: " + svc->token + "\r\n"; }
  static TestService* svc;
};
// A static data member needs this one definition outside the class.
TestService* Gate::svc = nullptr;

void expectSecurityHeaders(const HttpResult& r) {
  EXPECT_EQ(r.fields.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.fields.at("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.fields.at("cache-control"), "no-store");
  EXPECT_EQ(r.fields.at("content-security-policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
            "form-action 'none'");
  EXPECT_EQ(r.fields.at("permissions-policy"), "serial=(self)");
}

TEST_F(Gate, PageIsServedWithoutTokenAndWithSecurityHeaders) {
  // The page needs only a correct Host header, not a session token.
  auto r = raw("GET", "/", hostField());
  ASSERT_EQ(r.status, 200);
  expectSecurityHeaders(r);
  EXPECT_EQ(r.fields.at("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.fields.count("last-modified"), 0u);
  EXPECT_NE(r.body.find("<html"), std::string::npos);

  auto head = raw("HEAD", "/", hostField());
  EXPECT_EQ(head.status, 200);
  // HEAD must report the same length that GET sent, but with no body.
  EXPECT_EQ(head.fields.at("content-length"), std::to_string(r.body.size()));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(Gate, HostAndOriginRules) {
  std::string port = svc->host.substr(svc->host.rfind(':') + 1);
  // Any port other than the real one. The ternary avoids port 0 when the real port is 1.
  std::string otherPort = std::to_string(std::stoi(port) == 1 ? 2 : std::stoi(port) - 1);
  struct Case {
    std::string path, fields;
    int status;
  };
  const Case cases[] = {
      {"/", "Host: localhost:" + port + "\r\n", 403},
      {"/api/info", "Host: localhost:" + port + "\r\n" + tokenField(), 403},
      {"/", "Host: 127.0.0.1:" + otherPort + "\r\n", 403},
      {"/", "Host: 127.0.0.1\r\n", 403},
      {"/", "", 403},
      {"/", hostField() + "Origin: http://127.0.0.1:" + otherPort + "\r\n", 403},
      {"/", hostField() + "Origin: https://" + svc->host + "\r\n", 403},
      {"/", hostField() + "Origin: null\r\n", 403},
      {"/api/info", hostField() + "Origin: HTTP://" + svc->host + "\r\n" + tokenField(), 403},
      {"/", hostField() + "Origin: http://" + svc->host + "\r\n", 200},
      {"/", hostField() + "Origin:\r\n", 200},
  };
  for (const auto& c : cases) {
    auto r = raw("GET", c.path, c.fields);
    EXPECT_EQ(r.status, c.status) << c.fields;
    // Refusals also carry the security headers.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"Local requests only\"}\n") << c.fields;
      expectSecurityHeaders(r);
    }
  }
}

TEST_F(Gate, SessionRule) {
  std::string upper = svc->token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string path, token;
    int status;
  };
  // The token must match exactly, so an upper-cased token, one a character shorter and one a
  // character longer are all refused. Without a token, every path under /api/ is refused, even one
  // that does not exist. With a correct token, an unknown /api/ path falls through to the static
  // files.
  const Case cases[] = {
      {"/api/info", "", 403},
      {"/api/info", upper, 403},
      {"/api/info", svc->token.substr(1), 403},
      {"/api/info", svc->token + "0", 403},
      {"/api/ping", "", 403},
      {"/api/quit", "wrong", 403},
      {"/api/nothing", "", 403},
      {"/api/nothing", svc->token, 404},   // reaches the static files
      {"/API/info", "", 404},
      {"/api", "", 404},
      {"/api%2Finfo", "", 403},            // the decoded path decides
  };
  // Paths outside /api/, such as /API/info and /api, reach the static files without a token.
  // /api%2Finfo is judged after decoding, so it is refused.
  for (const auto& c : cases) {
    std::string fields = hostField();
    if (!c.token.empty()) fields += "X-Tavix-Session: " + c.token + "\r\n";
    auto r = raw("GET", c.path, fields);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.token;
    if (c.status == 403) EXPECT_EQ(r.body, "{\"error\":\"Open the updater using its launcher\"}\n");
    if (c.status == 404) EXPECT_EQ(r.fields.at("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(Gate, InfoRepliesWithEscapedFolderAndVersion) {
  auto r = raw("GET", "/api/info", hostField() + tokenField());
  ASSERT_EQ(r.status, 200);
  expectSecurityHeaders(r);
  EXPECT_EQ(r.fields.at("content-type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"backups\":\"/tmp/tavix-gate-test/\\u003cb\\u003e\\u0026\\\"q\\\"\","
            "\"version\":\"1.3.0\"}\n");
}

TEST_F(Gate, WrongMethodIsABare405) {
  struct Case {
    std::string method, path;
  };
  // Methods are matched case-sensitively, so get and post count as wrong. HEAD is refused on these
  // /api/ routes, and GET /api/quit must not stop the service.
  const Case cases[] = {
      {"POST", "/api/info"}, {"HEAD", "/api/info"}, {"GET", "/api/ping"},
      {"GET", "/api/quit"},  {"get", "/api/info"},  {"GET", "/api/package"},
      {"post", "/api/package"}, {"GET", "/api/backup"}, {"PUT", "/api/preferences"},
      {"DELETE", "/api/preferences"}, {"HEAD", "/api/preferences"},
  };
  for (const auto& c : cases) {
    // Content-Length: 0 makes each request complete even for methods that would carry a body.
    auto r = raw(c.method, c.path, hostField() + tokenField() + "Content-Length: 0\r\n");
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.fields.count("content-type"), 0u);
    expectSecurityHeaders(r);
  }
  // The GET of /api/quit above stopped nothing.
  EXPECT_EQ(raw("GET", "/", hostField()).status, 200);
}

TEST_F(Gate, StaticContentTypes) {
  EXPECT_EQ(contentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("vendor/esptool-js-0.7.0.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("mark.svg"), "image/svg+xml");
  EXPECT_EQ(raw("GET", "/no-such-file.js", hostField()).status, 404);
  // /index.html gets a 301 instead of the page itself.
  EXPECT_EQ(raw("GET", "/index.html", hostField()).status, 301);
}

TEST_F(Gate, OversizedHeaderGets431AndClose) {
  // A single header line of more than 20000 bytes must get a 431 and a closed connection.
  std::string big = "X-Filler: " + std::string(20000, 'a') + "\r\n";
  auto r = raw("GET", "/", hostField() + big);
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(r.closedByServer);
}

TEST_F(Gate, MalformedRequestsGet400AndServiceLivesOn) {
  // The cases are a junk request line, an unsupported HTTP version and a bad percent escape in the
  // path. The GET after the loop shows the service still answers.
  for (std::string junk : std::vector<std::string>{"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET /%zz HTTP/1.1\r\n" + hostField() + "\r\n"}) {
    auto r = sendRaw(svc->host, junk);
    EXPECT_EQ(r.status, 400) << junk;
  }
  EXPECT_EQ(raw("GET", "/", hostField()).status, 200);
}

}  // namespace
}  // namespace tavix::testing

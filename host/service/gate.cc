#include "service/gate.h"

#include "common/json_text.h"
#include "service/api.h"
#include "service/lifetime.h"
#include "service/static_files.h"

namespace tavix {

void addSecurityHeaders(http::fields& f) {
  f.set("X-Content-Type-Options", "nosniff");
  f.set("Referrer-Policy", "no-referrer");
  f.set("Cache-Control", "no-store");
  f.set("Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
        "form-action 'none'");
  f.set("Permissions-Policy", "serial=(self)");
}

// Only the length check returns early, so timing can reveal the length but not where the texts
// differ; volatile forces every store to diff, so the loop always covers all bytes.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

// Paths must match exactly: "/api/info/" or an unknown "/api/x" falls through to serveStatic,
// which gets both the method and the path.
asio::awaitable<Reply> route(Services s, Exchange& ex) {
  std::string_view path = ex.path();
  if (path == "/api/preferences") co_return co_await preferencesEndpoint(s, ex);
  if (path == "/api/info") co_return infoEndpoint(s, ex);
  if (path == "/api/ping") co_return co_await pingEndpoint(s, ex);
  if (path == "/api/quit") co_return co_await quitEndpoint(s, ex);
  if (path == "/api/package") co_return co_await packageEndpoint(s, ex);
  if (path == "/api/backup") co_return co_await backupEndpoint(s, ex);
  co_return serveStatic(ex.method(), path);
}

}  // namespace

Handler handler(Services s) {
  return [s](Exchange& ex) -> asio::awaitable<Reply> {
    const std::string& host = s.srv.host;
    // A missing Host header reads as empty, so it is refused like a wrong one.
    if (ex.field("Host") != host) co_return fail(403, "Local requests only");
    std::string_view origin = ex.field("Origin");
    // A request without any Origin header passes this check; one that has it must match the scheme
    // and host exactly.
    if (!origin.empty() && origin != "http://" + host) co_return fail(403, "Local requests only");
    // Static files need no token; any /api/ path does, even one that route will then pass to
    // serveStatic.
    if (ex.path().starts_with("/api/") &&
        !sameSecret(ex.field("X-Tavix-Session"), s.srv.token))
      co_return fail(403, "Open the updater using its launcher");
    co_return co_await route(s, ex);
  };
}

}  // namespace tavix

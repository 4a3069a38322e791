#include "service/api.h"

#include "common/json_text.h"

namespace tavix {

Reply infoEndpoint(Services s, Exchange& ex) {
  if (ex.method() != "GET") return methodNotAllowed();
  return jsonOut(JsonObject()
                     .string("backups", s.srv.backupDir)
                     .string("version", programVersion())
                     .done());
}

asio::awaitable<Reply> packageEndpoint(Services, Exchange& ex) {
  if (ex.method() != "POST") co_return methodNotAllowed();
  co_return fail(500, "Not available yet");
}

asio::awaitable<Reply> backupEndpoint(Services, Exchange& ex) {
  if (ex.method() != "POST") co_return methodNotAllowed();
  co_return fail(500, "Not available yet");
}

asio::awaitable<Reply> preferencesEndpoint(Services, Exchange& ex) {
  if (ex.method() != "GET" && ex.method() != "POST") co_return methodNotAllowed();
  co_return fail(500, "Not available yet");
}

}  // namespace tavix

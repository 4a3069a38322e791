/*
 * Builds the Reply values that API handlers end with; error replies reuse the JSON path and then
 * replace its status.
 */
#include "service/reply.h"

#include "common/json_text.h"

namespace tavix {

Reply jsonOut(std::string jsonValue) {
  Reply r;
  r.contentType = "application/json";
  r.body = std::move(jsonValue);
  r.body += '\n';
  return r;
}

Reply fail(unsigned status, std::string_view message) {
  // jsonOut always sets 200, so the given status must be assigned after it.
  Reply r = jsonOut(JsonObject().string("error", message).done());
  r.status = status;
  return r;
}

Reply methodNotAllowed() {
  Reply r;
  r.status = 405;
  return r;
}

}  // namespace tavix

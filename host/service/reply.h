// The three ways an API handler ends: a JSON value, a JSON error, or a bare 405.
#pragma once

#include <string>
#include <string_view>

namespace tavix {

/// One HTTP reply as a handler produces it; the request gate adds its
/// security headers when it is written.
struct Reply {
  unsigned status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
  /// Points at bytes that outlive the reply (the compiled-in web root);
  /// used instead of `body` when set.
  std::string_view staticBody;
  bool useStaticBody = false;
  /// A redirect's target, sent as the Location header when not empty.
  std::string location;
  /// Send the headers only (HEAD).
  bool headersOnly = false;
  /// Close the connection after this reply instead of keeping it.
  bool closeAfter = false;

  std::string_view payload() const { return useStaticBody ? staticBody : body; }
};

/// Status 200, "application/json", the encoded value and one line feed.
Reply jsonOut(std::string jsonValue);

/// The given status with {"error": message} and one line feed.
Reply fail(unsigned status, std::string_view message);

/// Status 405 with an empty body and no content type.
Reply methodNotAllowed();

}  // namespace tavix

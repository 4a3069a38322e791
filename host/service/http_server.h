// A small HTTP/1.1 server on Boost.Beast: one coroutine per connection,
// deadlines per phase, body caps chosen by the route after the header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "service/reply.h"

namespace tavix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct HttpLimits {
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(120);
  std::uint32_t headerLimit = 8192;
};

class Session;

/// One request as a handler sees it: the header, the decoded path, and the
/// body on demand.
class Exchange {
 public:
  std::string_view method() const { return method_; }
  /// The percent-decoded path of the request target, without the query.
  std::string_view path() const { return path_; }
  /// The first value of a header field, empty when absent.
  std::string_view field(std::string_view name) const;

  /// Reads the whole body if it is at most `cap` bytes; nullopt when it is
  /// longer, or the connection breaks or times out first.
  asio::awaitable<std::optional<Bytes>> readBody(std::size_t cap);

  /// Keeps `held` alive until the reply has been written (a lock guard).
  void holdUntilWritten(std::shared_ptr<void> held) { held_ = std::move(held); }

 private:
  friend class Session;
  Exchange(Session& session, http::request_parser<http::empty_body>& parser);

  Session& session_;
  http::request_parser<http::empty_body>* headerParser_;
  http::request<http::empty_body> header_;
  std::string method_;
  std::string path_;
  bool bodyPending_ = false;  // the request has a body nobody has read yet
  bool broken_ = false;       // the stream is no longer usable for more requests
  std::shared_ptr<void> held_;
};

using Handler = std::function<asio::awaitable<Reply>(Exchange&)>;

/// Percent-decodes the path of a request target (origin form); nullopt for
/// a target that is not a path or has a malformed escape.
std::optional<std::string> decodeTargetPath(std::string_view target);

class HttpServer {
 public:
  HttpServer(asio::io_context& ioc, asio::ip::tcp::acceptor acceptor, Handler handler,
             HttpLimits limits = {});

  /// Called on the header of every response (the security headers).
  std::function<void(http::fields&)> decorate;
  ~HttpServer();

  /// Starts accepting connections on the I/O context.
  void start();
  /// Closes the listener and every open connection at once. Safe to call
  /// from any thread and more than once.
  void close();

 private:
  friend class Session;
  asio::awaitable<void> acceptLoop();

  asio::io_context& ioc_;
  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  HttpLimits limits_;
  std::set<Session*> sessions_;
  bool closed_ = false;
};

}  // namespace tavix

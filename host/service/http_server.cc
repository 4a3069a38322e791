/*
 * A small HTTP/1.1 server: acceptLoop spawns one Session coroutine per accepted socket, and
 * Session::run reads a header, wraps it in an Exchange, awaits the handler and writes the Reply,
 * looping while keep-alive holds. The Exchange reads the body only when the handler asks for it,
 * with the cap the handler chooses; until that read finishes, the connection counts as broken. The
 * header deadline and the body deadline both count from the request's first byte, and the write
 * deadline counts from the end of the header. The server keeps raw Session pointers in sessions_
 * so close() can shut every connection on the I/O thread.
 */
#include "service/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tavix {

using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
// Awaits with this token return (error_code, result) instead of throwing, so every failure below
// is checked by value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  asio::awaitable<void> run();
  void close() { stream_.close(); }

 private:
  friend class Exchange;
  asio::awaitable<bool> write(const Reply& reply, unsigned version, bool keepAlive);
  asio::awaitable<void> writePlainError(unsigned status, std::string_view text);

  HttpServer& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  SteadyClock::time_point bodyDeadline_;
  SteadyClock::time_point writeDeadline_;
};

// The query is cut off before decoding, so "/a%3Fb?x=1" decodes to "/a?b". For "/a%2Fb" the result
// is "/a/b". A '+' is kept as it is.
std::optional<std::string> decodeTargetPath(std::string_view target) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  target = target.substr(0, target.find('?'));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  path.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    // An escape needs two more characters: for "/%4" (size 3) at i=1, i+2=3 is not below 3, so the
    // result is nullopt.
    if (i + 2 >= target.size()) return std::nullopt;
    int hi = hex(target[i + 1]), lo = hex(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F", hi=2 and lo=15, so 2<<4|15 = 47, which is '/'.
    path += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return path;
}

// header_ is a value member, so it holds a copy of the parsed header and stays valid after
// readBody moves the parser away.
Exchange::Exchange(Session& session, http::request_parser<http::empty_body>& parser)
    : session_(session), headerParser_(&parser), header_(parser.get()) {
  method_ = std::string(header_.method_string());
  // Any target that decodes keeps its leading '/', so an empty path_ means decoding failed, and
  // run answers it with 400.
  if (auto p = decodeTargetPath(header_.target())) path_ = std::move(*p);
  bodyPending_ = !parser.is_done();
}

std::string_view Exchange::field(std::string_view name) const {
  auto it = header_.find(name);
  return it == header_.end() ? std::string_view() : std::string_view(it->value());
}

// A request without a body yields empty Bytes. So does a second call, because bodyPending_ is
// already cleared.
asio::awaitable<std::optional<Bytes>> Exchange::readBody(std::size_t cap) {
  if (!bodyPending_) co_return Bytes{};
  bodyPending_ = false;
  // Once we start on the body, an unfinished read leaves the stream unusable.
  broken_ = true;
  auto& hp = *headerParser_;
  auto length = hp.content_length();
  // Example: a Content-Length of 10 MB against a 1 MB cap gives nullopt before anything is read or
  // 100 Continue is sent; broken_ stays true, so the connection closes after the reply.
  if (length && *length > cap) co_return std::nullopt;

  if (beast::iequals(field("Expect"), "100-continue")) {
    session_.stream_.expires_at(session_.writeDeadline_);
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(session_.stream_, asio::buffer(kContinue), kTuple);
    if (ec) co_return std::nullopt;
  }

  if (length) {
    // A body of known length goes straight into one buffer of its size.
    Bytes body(*length);
    auto& buffered = session_.buffer_;
    // The buffer may already hold part of the body and, beyond it, bytes of a pipelined next
    // request. If it holds 300 bytes and the length is 100, exactly 100 are copied and consumed,
    // the other 200 stay for the next header, and the read that follows asks for 0 bytes.
    std::size_t have = std::min<std::size_t>(buffered.size(), body.size());
    asio::buffer_copy(asio::buffer(body.data(), have), buffered.data());
    buffered.consume(have);
    // The body deadline counts from the start of the request, so a slow header leaves less time
    // for the body.
    session_.stream_.expires_at(session_.bodyDeadline_);
    auto [ec, n] = co_await asio::async_read(
        session_.stream_, asio::buffer(body.data() + have, body.size() - have), kTuple);
    if (ec) co_return std::nullopt;
    broken_ = false;
    co_return body;
  }

  // Without a Content-Length (chunked), the header parser is moved into a body parser.
  // headerParser_ is cleared because the moved-from parser must not be used. body_limit makes a
  // body over the cap end in an error.
  http::request_parser<http::vector_body<std::uint8_t>> bodyParser(std::move(hp));
  headerParser_ = nullptr;
  bodyParser.body_limit(cap);
  session_.stream_.expires_at(session_.bodyDeadline_);
  auto [ec, n] = co_await http::async_read(session_.stream_, session_.buffer_, bodyParser, kTuple);
  if (ec) co_return std::nullopt;
  broken_ = false;
  co_return std::move(bodyParser.get().body());
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  // The raw pointer lets close() reach this connection; it is erased once the loop ends.
  server_.sessions_.insert(this);
  const HttpLimits& limits = server_.limits_;
  bool first = true;
  for (;;) {
    // A kept-alive connection may idle for the read time limit before its
    // next request begins; the header limit counts from its first byte.
    if (!first && buffer_.size() == 0) {
      stream_.expires_after(limits.requestTimeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
      if (ec) break;
      buffer_.commit(n);
    }
    first = false;
    // start is taken after the first byte is known, so headerTimeout measures the header itself,
    // not the idle time before it.
    auto start = SteadyClock::now();

    http::request_parser<http::empty_body> parser;
    parser.header_limit(limits.headerLimit);
    parser.body_limit(boost::none);  // each route sets its own cap
    stream_.expires_at(start + limits.headerTimeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
    if (ec) {
      // A header too large gets 431 and any other HTTP parse error gets 400. A peer that closes
      // (end_of_stream, partial_message), a socket error or a timeout ends the connection without
      // a reply.
      if (ec == http::error::header_limit) {
        co_await writePlainError(431, "431 Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await writePlainError(400, "400 Bad Request");
      }
      break;
    }
    bodyDeadline_ = start + limits.requestTimeout;
    writeDeadline_ = SteadyClock::now() + limits.writeTimeout;

    Exchange exchange(*this, parser);
    Reply reply;
    // A target that failed to decode never reaches the handler.
    if (exchange.path().empty()) {
      reply.status = 400;
      reply.contentType = "text/plain; charset=utf-8";
      reply.body = "400 Bad Request";
      reply.closeAfter = true;
    } else {
      reply = co_await server_.handler_(exchange);
    }
    // A body left unread would be parsed as the next request's header, so any pending or half-read
    // body ends the connection, as does a client or reply asking to close.
    bool keepAlive = exchange.header_.keep_alive() && !reply.closeAfter &&
                     !exchange.bodyPending_ && !exchange.broken_;
    bool written = co_await write(reply, exchange.header_.version(), keepAlive);
    exchange.held_.reset();  // the lock, if any, is let go once the reply is out
    if (!written || !keepAlive) break;
  }
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  server_.sessions_.erase(this);
}

// decorate runs before the content type and location are set, so those two override any field of
// the same name that it adds.
asio::awaitable<bool> Session::write(const Reply& reply, unsigned version, bool keepAlive) {
  stream_.expires_at(writeDeadline_);
  std::string_view payload = reply.payload();
  auto prepare = [&](auto& res) {
    res.result(reply.status);
    res.version(version);
    if (server_.decorate) server_.decorate(res.base());
    if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
    if (!reply.location.empty()) res.set(http::field::location, reply.location);
    res.keep_alive(keepAlive);
  };
  beast::error_code ec;
  // A headers-only reply advertises the payload's length as Content-Length but sends no body.
  if (reply.headersOnly) {
    http::response<http::empty_body> res;
    prepare(res);
    res.content_length(payload.size());
    http::response_serializer<http::empty_body> serializer(res);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, serializer, kTuple);
  } else {
    http::response<http::span_body<const char>> res;
    prepare(res);
    res.body() = {payload.data(), payload.size()};
    res.prepare_payload();
    std::tie(ec, std::ignore) = co_await http::async_write(stream_, res, kTuple);
  }
  co_return !ec;
}

// Used before an Exchange exists, so it sets its own write deadline. 11 means HTTP/1.1, and
// keep-alive is off because run breaks out right after; the write result is not needed.
asio::awaitable<void> Session::writePlainError(unsigned status, std::string_view text) {
  Reply reply;
  reply.status = status;
  reply.contentType = "text/plain; charset=utf-8";
  reply.body = std::string(text);
  writeDeadline_ = SteadyClock::now() + server_.limits_.writeTimeout;
  co_await write(reply, 11, false);
}

HttpServer::HttpServer(asio::io_context& ioc, tcp::acceptor acceptor, Handler handler,
                       HttpLimits limits)
    : ioc_(ioc), acceptor_(std::move(acceptor)), handler_(std::move(handler)), limits_(limits) {}

HttpServer::~HttpServer() = default;

void HttpServer::start() {
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
}

// Posting to ioc_ confines closed_, the acceptor and sessions_ to the I/O thread. closed_ turns
// repeated calls into no-ops. Closing a stream makes that session's pending operation fail, so its
// loop breaks and it erases itself.
void HttpServer::close() {
  asio::post(ioc_, [this] {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    for (Session* s : sessions_) s->close();
  });
}

asio::awaitable<void> HttpServer::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    // closed_ is checked before ec, so the accept that close() cancels ends the loop, and a socket
    // accepted during shutdown is simply dropped.
    if (closed_) co_return;
    if (ec) {
      // Out of descriptors and the like: pause briefly rather than spin.
      asio::steady_timer pause(ioc_, std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code ignored;
    // Disabling Nagle lets small replies go out at once; a failure here is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(*this, std::move(socket));
    asio::co_spawn(ioc_, session->run(), asio::detached);
  }
}

}  // namespace tavix

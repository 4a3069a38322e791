/*
 * Test client and in-process service for the service tests. sendRaw opens one connection, writes
 * the request, reads until the server closes or an error occurs (each read waits at most 10
 * seconds), then splits the reply into status, header fields and body. TestService runs run() on
 * its own thread, and its constructor blocks until onServing hands over the server, whose host and
 * token it copies. The result of run() sits in a shared future, so stopAndWait, result and
 * waitForEnd can all read it, and the destructor stops the service.
 */
#include "harness.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>

namespace tavix::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

HttpResult sendRaw(const std::string& hostPort, const std::string& raw) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  auto colon = hostPort.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(hostPort.substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1))));
  socket.connect(ep);
  boost::system::error_code ec;
  // The write's error is not checked here. The read loop that follows ends on its own error.
  asio::write(socket, asio::buffer(raw), ec);

  // Every test request asks for the connection to be closed, so the reply
  // ends where the server closes; a receive time limit keeps a faulty
  // server from hanging the test.
  struct timeval limit{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  HttpResult r;
  std::string data;
  char buf[65536];
  for (;;) {
    // Any error, including end of file and the receive timeout, ends reading.
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    data.append(buf, n);
  }
  r.closedByServer = ec == asio::error::eof || ec == asio::error::connection_reset;
  auto headEnd = data.find("\r\n\r\n");
  // Without a blank line closing the head, status stays 0 and fields stay empty.
  if (headEnd == std::string::npos) return r;
  r.head = data.substr(0, headEnd);
  r.body = data.substr(headEnd + 4);
  std::istringstream lines(r.head);
  std::string line;
  std::getline(lines, line);
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11. A status line shorter than 12
  // characters leaves status at 0.
  if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string value = line.substr(c + 1);
    value.erase(0, value.find_first_not_of(' '));
    // emplace leaves an earlier value in place when a name repeats.
    r.fields.emplace(lower(line.substr(0, c)), value);
  }
  return r;
}

TestService::TestService(Options options, Lifetime lifetime) {
  // Tests never open a browser.
  options.noBrowser = true;
  std::promise<server*> ready;
  auto readyFuture = ready.get_future();
  resultFuture_ = result_.get_future().share();
  thread_ = std::thread([this, options, lifetime, &ready] {
    Environment env;
    // The buffer is static, so output from every service in the process goes into one buffer,
    // which nothing reads.
    static std::ostringstream sink;
    env.out = &sink;
    env.lifetime = lifetime;
    // The constructor waits on this promise, which receives the running server.
    env.onServing = [&ready](server& s) { ready.set_value(&s); };
    Status st = run(options, env);
    // A failed start sets nullptr so the constructor does not wait forever. If onServing already
    // set a value, set_value throws and the catch ignores it.
    if (!st) {
      try {
        ready.set_value(nullptr);
      } catch (...) {
      }
    }
    result_.set_value(st);
  });
  // If startup failed, srv is null and host and token stay empty.
  srv = readyFuture.get();
  if (srv) {
    host = srv->host;
    token = srv->token;
  }
}

TestService::~TestService() { stopAndWait(); }

Status TestService::stopAndWait() {
  // A stop is requested only while run() is still going. Joining is guarded and a shared future
  // can be read again, so a second call, for example from the destructor, returns the same status.
  if (!waitForEnd(std::chrono::milliseconds(0)) && srv && srv->stop) srv->stop();
  if (thread_.joinable()) thread_.join();
  return resultFuture_.get();
}

bool TestService::waitForEnd(std::chrono::milliseconds limit) {
  return resultFuture_.wait_for(limit) == std::future_status::ready;
}

HttpResult TestService::request(const std::string& method, const std::string& path,
                                const std::string& body, const std::string& extraFields) {
  std::string raw = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  // Only paths under /api/ get the session token.
  if (path.rfind("/api/", 0) == 0) raw += "X-Tavix-Session: " + token + "\r\n";
  raw += extraFields;
  // Every POST carries Content-Length, which is 0 when there is no body.
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n" + body;
  return sendRaw(host, raw);
}

}  // namespace tavix::testing

// A service started in-process on 127.0.0.1 for tests, and a plain HTTP
// client that sends requests exactly as written.
#pragma once

#include <future>
#include <map>
#include <string>
#include <thread>

#include "common/result.h"
#include "service/startup.h"

namespace tavix::testing {

struct HttpResult {
  int status = 0;
  std::string head;  // status line and header fields as received
  std::map<std::string, std::string> fields;  // lower-cased names, first value
  std::string body;
  bool closedByServer = false;
};

/// Sends `raw` (a complete request) on a new connection and reads the reply
/// until the server closes it or one reply is complete.
HttpResult sendRaw(const std::string& hostPort, const std::string& raw);

class TestService {
 public:
  explicit TestService(Options options = {}, Lifetime lifetime = {});
  ~TestService();

  std::string host;   // 127.0.0.1:port
  std::string token;
  server* srv = nullptr;

  /// A request with the right Host header and, for paths under /api/, the token.
  HttpResult request(const std::string& method, const std::string& path,
                     const std::string& body = "", const std::string& extraFields = "");
  /// Stops the service and waits for run() to return.
  Status stopAndWait();
  /// Waits up to `limit` for serving to end by itself (quit, watchdog).
  bool waitForEnd(std::chrono::milliseconds limit);
  /// What run() returned; call after it ended.
  Status result() { return resultFuture_.get(); }

 private:
  std::thread thread_;
  std::promise<Status> result_;
  std::shared_future<Status> resultFuture_;
};

}  // namespace tavix::testing

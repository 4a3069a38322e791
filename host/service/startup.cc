#include "service/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <ctime>
#include <iostream>
#include <thread>

#include "platform/platform.h"
#include "service/gate.h"
#include "service/lifetime.h"
#include "service/random_id.h"

namespace tavix {

using asio::ip::tcp;

namespace {

constexpr std::string_view kListenMessage = "The updater must listen on 127.0.0.1";

// Splits host:port the usual way (an IPv6 host in square brackets).
bool splitHostPort(std::string_view value, std::string& host, std::string& port) {
  // Bracketed form: "[::1]:8080" gives host "::1" and port "8080"; the ':' must follow ']'
  // directly, and the port may hold no brackets or colons.
  if (!value.empty() && value[0] == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':')
      return false;
    host = std::string(value.substr(1, close - 1));
    port = std::string(value.substr(close + 2));
    return port.find_first_of("[]") == std::string::npos && port.find(':') == std::string::npos;
  }
  auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(value.substr(0, colon));
  port = std::string(value.substr(colon + 1));
  return host.find_first_of(":[]") == std::string::npos && port.find_first_of("[]") == std::string::npos;
}

Result<tcp::acceptor> openListener(asio::io_context& ioc, const std::string& host,
                                   std::string port) {
  // An empty port becomes "0", letting the system pick a free port; run reads the actual port back
  // from the acceptor.
  if (port.empty()) port = "0";
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  // numeric_host makes a name such as "localhost" fail instead of being looked up; only the first
  // endpoint found is used.
  auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_host | tcp::resolver::passive, ec);
  if (ec || endpoints.empty())
    return Error{"listen tcp " + host + ":" + port + ": " + (ec ? ec.message() : "no address")};
  tcp::endpoint endpoint = *endpoints.begin();
  tcp::acceptor acceptor(ioc);
  // Captures ec by reference, so each message reports the error of the step that has just failed.
  auto failed = [&](const char* what) {
    return Error{std::string("listen tcp ") + host + ":" + port + ": " + what + ": " + ec.message()};
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
#ifndef _WIN32
  // Lets a restarted updater take its port again at once; on Windows the
  // same option would let two processes share a port, so it stays off there.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  return acceptor;
}

}  // namespace

Status run(const Options& options, Environment env) {
  std::string host, port;
  if (!splitHostPort(options.listen, host, port) || host != "127.0.0.1")
    return Error{std::string(kListenMessage)};

  std::string backupDir = options.backupDir;
  if (backupDir.empty()) {
    auto home = platform::homeDir();
    if (!home) return home.error();
    // With no option given this is the home folder plus Documents/Tavix Updater/Backups.
    backupDir = platform::joinPath(
        platform::joinPath(platform::joinPath(home.value(), "Documents"), "Tavix Updater"), "Backups");
  }
  std::string preferencesDir = options.preferencesDir;
  if (preferencesDir.empty()) {
    auto config = platform::configDir();
    if (!config) return config.error();
    preferencesDir = platform::joinPath(config.value(), "Tavix Updater");
  }

  // The concurrency hint of 1 matches the single thread that calls ioc.run below.
  asio::io_context ioc(1);
  auto acceptor = openListener(ioc, host, port);
  if (!acceptor) return acceptor.error();

  std::string token = randomID();
  auto local = acceptor->local_endpoint();
  std::string actualHost = local.address().to_string() + ":" + std::to_string(local.port());

  server srv(ioc.get_executor(), env.lifetime);
  srv.token = token;
  srv.host = actualHost;
  srv.backupDir = backupDir;
  srv.preferencesDir = preferencesDir;
  // Set before serving, so no lock is held yet; it starts startGrace (420 s by default) ahead of
  // the current time.
  srv.lastSeen = srv.lifetime.now() + srv.lifetime.startGrace;

  // hardware_concurrency may report 0, so the pool always gets at least two threads.
  asio::thread_pool work(std::max(2u, std::thread::hardware_concurrency()));
  HttpServer http(ioc, std::move(acceptor.value()), handler(Services{srv, work}));
  http.decorate = addSecurityHeaders;
  asio::steady_timer watchdogTimer(ioc);
  bool stopping = false;  // read and written on the I/O thread only
  // Closes the HTTP server at once, then posts the rest so that stopping and the watchdog timer
  // are only touched on the I/O thread; the captured locals live until run returns.
  srv.stop = [&http, &watchdogTimer, &ioc, &stopping] {
    http.close();
    asio::post(ioc, [&watchdogTimer, &stopping] {
      stopping = true;
      watchdogTimer.cancel();
    });
  };

  // The token goes after '#', in the URL fragment the page reads.
  std::string url = "http://" + srv.host + "/#" + srv.token;
  std::ostream& out = env.out ? *env.out : std::cout;
  out << "Tavix Updater " << programVersion() << "\n"
      << url << "\n"
      << "Keep this updater running until the update finishes.\n";
  out.flush();

  asio::co_spawn(ioc, idleWatchdog(srv, watchdogTimer, stopping), asio::detached);

  if (!options.noBrowser) {
    // A browser that cannot be opened is not fatal: the user is told to open the printed URL by
    // hand.
    Status opened = env.openBrowser ? env.openBrowser(url) : platform::openBrowser(url);
    if (!opened) {
      out << "Open the URL above in Chrome or Edge: " << opened.error().message << "\n";
      out.flush();
    }
  }

  // Called before http.start, so a test can read srv.host before any request is served.
  if (env.onServing) env.onServing(srv);
  http.start();
  // Returns once the server is closed and every connection and any work
  // it started (a backup being stored) has finished.
  ioc.run();
  // Waits until the pool's threads have finished the work they were given before run reports
  // success.
  work.join();
  return {};
}

// Prefixes the text with the local time; the platform's reentrant localtime variant fills a local
// struct, e.g. "2024/02/29 23:59:58 disk full\n".
std::string fatalLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  // The stamp is 19 characters, well inside 32 bytes.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(stamp) + " " + text + "\n";
}

int runMain(const std::string& program, const std::vector<std::string>& args) {
  ParsedOptions parsed = parseOptions(args);
  // Help goes to standard output with status 0; invalid options print the message and usage to
  // standard error with status 2.
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::Help:
      std::cout << usageText(program);
      return 0;
    case ParsedOptions::Outcome::Invalid:
      std::cerr << parsed.message << "\n" << usageText(program);
      return 2;
    case ParsedOptions::Outcome::Run:
      break;
  }
  // Uses the default Environment: standard output, the platform browser and default lifetime.
  Status status = run(parsed.options);
  if (!status) {
    std::cerr << fatalLine(status.error().message);
    return 1;
  }
  return 0;
}

}  // namespace tavix

// The one record every request handler shares, and the values fixed at start.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "package/firmware.h"
#include "service/async_mutex.h"

namespace tavix {

using Clock = std::chrono::steady_clock;

/// The program version, read once from the text compiled in.
std::string_view programVersion();

/// How long the service lives without its page; tests shorten the
/// intervals and bring their own clock.
struct Lifetime {
  std::chrono::seconds startGrace{420};
  Clock::duration checkInterval = std::chrono::seconds(30);
  std::chrono::seconds idleLimit{180};
  Clock::duration quitDelay = std::chrono::milliseconds(200);
  /// Monotonic time for `lastSeen` and the idle check.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

/// One per process. `token`, `host`, `backupDir`, `preferencesDir` and
/// `stop` are set before serving and read without the lock afterwards;
/// `firmware` and `lastSeen` only under `mu`.
struct server {
  server(boost::asio::any_io_executor executor, Lifetime life)
      : mu(std::move(executor)), lifetime(std::move(life)) {}

  std::string token;
  std::string host;
  std::string backupDir;
  std::string preferencesDir;
  AsyncMutex mu;
  FirmwarePtr firmware;
  Clock::time_point lastSeen;
  std::function<void()> stop;
  Lifetime lifetime;
};

}  // namespace tavix

#include "service/lifetime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_text.h"

namespace tavix {

namespace {
Reply okReply() { return jsonOut(JsonObject().boolean("ok", true).done()); }
}  // namespace

asio::awaitable<Reply> pingEndpoint(Services s, Exchange& ex) {
  if (ex.method() != "POST") co_return methodNotAllowed();
  {
    auto guard = co_await s.srv.mu.lock();
    s.srv.lastSeen = s.srv.lifetime.now();
  }
  co_return okReply();
}

asio::awaitable<Reply> quitEndpoint(Services s, Exchange& ex) {
  if (ex.method() != "POST") co_return methodNotAllowed();
  if (s.srv.stop) {
    // The reply goes out first; the stop follows on a task of its own.
    server& srv = s.srv;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&srv]() -> asio::awaitable<void> {
          asio::steady_timer delay(co_await asio::this_coro::executor, srv.lifetime.quitDelay);
          co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
          srv.stop();
        },
        asio::detached);
  }
  co_return okReply();
}

bool idleTooLong(Clock::time_point now, Clock::time_point lastSeen, Clock::duration limit) {
  return now - lastSeen > limit;
}

asio::awaitable<void> idleWatchdog(server& srv, asio::steady_timer& timer, const bool& stopping) {
  const auto interval = srv.lifetime.checkInterval;
  auto next = Clock::now() + interval;
  // A cancel that lands while no wait is pending is missed by the timer,
  // so the flag is what ends the loop.
  while (!stopping) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopping) co_return;
    Clock::time_point now, lastSeen;
    {
      auto guard = co_await srv.mu.lock();
      now = srv.lifetime.now();
      lastSeen = srv.lastSeen;
    }
    if (stopping) co_return;
    if (idleTooLong(now, lastSeen, srv.lifetime.idleLimit)) {
      srv.stop();
      co_return;
    }
    // Ticks missed while waiting for the lock are dropped, not queued.
    next += interval;
    for (auto now = Clock::now(); next <= now;) next += interval;
  }
}

}  // namespace tavix

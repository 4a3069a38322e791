// How long the service lives: the page's heartbeat, quitting, and the idle
// watchdog that ends a service whose page has gone.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "service/gate.h"

namespace tavix {

/// POST: the page is still open.
asio::awaitable<Reply> pingEndpoint(Services s, Exchange& ex);

/// POST: answers, then stops the service after the quit delay.
asio::awaitable<Reply> quitEndpoint(Services s, Exchange& ex);

/// True when the page has been silent for strictly longer than `limit`.
bool idleTooLong(Clock::time_point now, Clock::time_point lastSeen, Clock::duration limit);

/// Checks the idle time every `checkInterval` and calls `stop` once it is
/// too long. Ends once `stopping` is set and `timer` cancelled (both on the
/// I/O thread), so a stopped service is never kept alive by it.
asio::awaitable<void> idleWatchdog(server& srv, asio::steady_timer& timer, const bool& stopping);

}  // namespace tavix

// The API endpoints that are not about the session's lifetime.
#pragma once

#include "service/gate.h"

namespace tavix {

/// GET: the program version and the backup folder in effect.
Reply infoEndpoint(Services s, Exchange& ex);

/// POST: checks an update package and makes it the current one.
asio::awaitable<Reply> packageEndpoint(Services s, Exchange& ex);

/// POST: checks and stores a full-flash backup of the device.
asio::awaitable<Reply> backupEndpoint(Services s, Exchange& ex);

/// GET or POST: the stored language preference.
asio::awaitable<Reply> preferencesEndpoint(Services s, Exchange& ex);

}  // namespace tavix

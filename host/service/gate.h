// The request gate in front of every route, and the router behind it.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <string_view>

#include "service/http_server.h"
#include "service/server.h"

namespace tavix {

/// What the handlers share: the server record and the pool for blocking work.
struct Services {
  server& srv;
  boost::asio::thread_pool& work;
};

/// The whole service: the gate wrapped around the router.
Handler handler(Services services);

/// Sets the five security headers that every response carries.
void addSecurityHeaders(http::fields& fields);

/// Compares the whole of two texts without stopping at the first difference.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace tavix

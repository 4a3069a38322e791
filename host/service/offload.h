// Runs blocking work (hashing, parsing, disk) off the I/O thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>

namespace tavix {

/// Calls `work` on the pool and resumes the caller on its own executor with
/// the result.
template <class F>
auto offload(boost::asio::thread_pool& pool, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Asio wants a default-constructible result; results need not be one.
  auto result = co_await boost::asio::co_spawn(
      pool,
      [w = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<R>> {
        co_return std::optional<R>(w());
      },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace tavix

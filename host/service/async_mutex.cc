#include "service/async_mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavix {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto waiter = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  waiters_.push_back(waiter);
  // release() cancels the timer of the next waiter and hands the lock over.
  co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Guard(this);
}

bool AsyncMutex::tryLock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::release() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->cancel();  // stays locked: ownership passes to that waiter
}

}  // namespace tavix

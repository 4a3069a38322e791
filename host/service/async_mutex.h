// A lock for coroutines on one I/O thread: a request waiting for it gives
// way to every other connection instead of blocking the thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>

namespace tavix {

class AsyncMutex {
 public:
  /// Unlocks on destruction; movable, so it can outlive the handler that
  /// took it (a reply is written before the lock is let go).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) m_->release();
      m_ = nullptr;
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  /// Waits until the lock is free, in arrival order, and takes it.
  boost::asio::awaitable<Guard> lock();

  /// Takes the lock only when it is free.
  bool tryLock();

 private:
  void release();

  boost::asio::any_io_executor executor_;
  bool locked_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace tavix

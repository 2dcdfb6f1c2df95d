// An async mutex: tasks await the lock instead of blocking a runtime thread. Waiters are served
// first come, first served. A cancelled lock() (for example the losing side of `select`) leaves
// the mutex as it was.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.h"

namespace quorin_agent::runtime {

class RawAsyncMutex {
 public:
  awaitable<void> lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<detail::WaiterRef> queue_;
};

// A value reachable only through the guard of its async mutex.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->raw_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  awaitable<Guard> lock() {
    co_await raw_.lock();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!raw_.try_lock()) return std::nullopt;
    return Guard(this);
  }

 private:
  RawAsyncMutex raw_;
  T value_;
};

}  // namespace quorin_agent::runtime

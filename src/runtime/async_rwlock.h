// An async read-write lock. Fair: requests are served in arrival order, consecutive readers
// together, so a waiting writer is not starved by a stream of readers.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/waiter.h"

namespace quorin_agent::runtime {

// The untyped lock: any number of shared holders or one exclusive holder. Each lock_shared must be
// paired with unlock_shared, and each lock with unlock.
class RawAsyncRwLock {
 public:
  awaitable<void> lock_shared();
  awaitable<void> lock();
  void unlock_shared();
  void unlock();

 private:
  awaitable<void> acquire(bool exclusive);
  bool can_enter(bool exclusive) const;
  void grant_waiters();  // with mutex_ held
  void release(bool exclusive);

  std::mutex mutex_;
  // Shared holders; writer_ is only set while this is 0, since can_enter admits a writer only
  // then.
  std::size_t readers_ = 0;
  bool writer_ = false;
  // Pending requests in arrival order, held weakly so that a request whose task is gone is dropped
  // instead of blocking the queue.
  std::deque<detail::WaiterRef> queue_;
};

// Owns a T reachable only through a guard; the guard's destructor gives the lock back.
template <class T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    // A moved-from guard has a null owner and releases nothing in its destructor.
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (owner_) owner_->raw_.unlock_shared();
    }
    // Const access only, because other readers may hold the lock at the same time.
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_) owner_->raw_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_;
  };

  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Completes holding a shared share; cancelled while queued, it throws and holds nothing.
  awaitable<ReadGuard> read() {
    co_await raw_.lock_shared();
    co_return ReadGuard(this);
  }
  awaitable<WriteGuard> write() {
    co_await raw_.lock();
    co_return WriteGuard(this);
  }

 private:
  RawAsyncRwLock raw_;
  T value_;
};

}  // namespace quorin_agent::runtime

/*
 * Implements the fair read-write lock. acquire() enters at once only when no live request is
 * queued and can_enter() allows it; otherwise it queues a waiter and parks. release() gives back
 * the holder's share and calls grant_waiters(), which hands the lock to queued requests in arrival
 * order, all under mutex_. A cancelled acquire removes its waiter, or, when it was granted at the
 * same moment, releases that grant before throwing.
 */
#include "runtime/async_rwlock.h"

#include <algorithm>

namespace quorin_agent::runtime {

bool RawAsyncRwLock::can_enter(bool exclusive) const {
  return exclusive ? (!writer_ && readers_ == 0) : !writer_;
}

awaitable<void> RawAsyncRwLock::acquire(bool exclusive) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // Nobody overtakes a queued request (of a task that still exists).
    std::erase_if(queue_, [](const detail::WaiterRef& w) { return w.expired(); });
    if (queue_.empty() && can_enter(exclusive)) {
      // The caller now holds the lock; nothing queues, so a free lock costs one mutex round.
      exclusive ? void(writer_ = true) : void(++readers_);
      co_return;
    }
    waiter = std::make_shared<detail::Waiter>(executor);
    waiter->exclusive = exclusive;
    queue_.emplace_back(waiter);
  }
  // A true result means the lock is already held: grant_waiters counted this request as holder
  // before waking it.
  if (co_await detail::park(*waiter)) co_return;
  bool owned;
  {
    std::lock_guard lock(mutex_);
    owned = waiter->woken;
    if (!owned) {
      std::erase_if(queue_, [&](const detail::WaiterRef& w) { return refers_to(w, waiter); });
      // A writer leaving the head of the queue may unblock readers behind it.
      grant_waiters();
    }
  }
  // Granted just as the cancellation came, so the share is given back to keep readers_ and writer_
  // right.
  if (owned) release(exclusive);
  detail::throw_cancelled();
}

void RawAsyncRwLock::grant_waiters() {
  while (!queue_.empty()) {
    detail::LiveWaiter next(queue_.front());
    // A live head that cannot enter ends the loop, so no later reader passes a waiting writer. For
    // example, with readers_ = 2 and queue [writer, reader], both stay queued until readers_
    // reaches 0.
    if (next && !can_enter(next->exclusive)) break;
    queue_.pop_front();
    if (!next) continue;  // its task went, or is going, with its runtime
    next->exclusive ? void(writer_ = true) : void(++readers_);
    next->wake();
  }
}

void RawAsyncRwLock::release(bool exclusive) {
  std::lock_guard lock(mutex_);
  exclusive ? void(writer_ = false) : void(--readers_);
  grant_waiters();
}

awaitable<void> RawAsyncRwLock::lock_shared() { return acquire(false); }
awaitable<void> RawAsyncRwLock::lock() { return acquire(true); }
void RawAsyncRwLock::unlock_shared() { release(false); }
void RawAsyncRwLock::unlock() { release(true); }

}  // namespace quorin_agent::runtime

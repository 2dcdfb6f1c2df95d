#include "runtime/async_mutex.h"

#include <algorithm>

namespace quorin_agent::runtime {

awaitable<void> RawAsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    waiter = std::make_shared<detail::Waiter>(executor);
    queue_.emplace_back(waiter);
  }
  if (co_await detail::park(*waiter)) co_return;  // ownership was handed over by unlock()
  bool owned;
  {
    std::lock_guard lock(mutex_);
    owned = waiter->woken;
    if (!owned) {
      std::erase_if(queue_, [&](const detail::WaiterRef& w) { return refers_to(w, waiter); });
    }
  }
  // Woken and cancelled at once: the lock was handed to us, so pass it on.
  if (owned) unlock();
  detail::throw_cancelled();
}

bool RawAsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void RawAsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  // Ownership moves straight to the next waiter, so no newcomer can overtake it. A waiter whose
  // task went, or is going, with its runtime is passed over.
  while (!queue_.empty()) {
    detail::LiveWaiter next(queue_.front());
    queue_.pop_front();
    if (next) {
      next->wake();
      return;
    }
  }
  locked_ = false;
}

}  // namespace quorin_agent::runtime

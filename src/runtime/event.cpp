/*
 * Sets the event once and wakes every live waiter. wait() registers a waiter and parks until then;
 * a cancelled wait unregisters itself unless set() reached it first.
 */
#include "runtime/event.h"

#include <algorithm>

namespace quorin_agent::runtime {

void Event::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  for (auto& ref : waiters_) {
    if (detail::LiveWaiter w(ref); w) w->wake();
  }
  // Safe to clear: set_ stays true, so later wait() calls return without registering.
  waiters_.clear();
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

awaitable<void> Event::wait() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (set_) co_return;
    waiter = std::make_shared<detail::Waiter>(executor);
    // Prunes entries left by dropped tasks, so the list does not keep growing.
    std::erase_if(waiters_, [](const detail::WaiterRef& w) { return w.expired(); });
    waiters_.emplace_back(waiter);
  }
  if (co_await detail::park(*waiter)) co_return;
  {
    std::lock_guard lock(mutex_);
    if (waiter->woken) co_return;  // set raced with the cancellation: the event is set either way
    std::erase_if(waiters_, [&](const detail::WaiterRef& w) { return refers_to(w, waiter); });
  }
  detail::throw_cancelled();
}

}  // namespace quorin_agent::runtime

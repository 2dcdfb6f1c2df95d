// A parked task inside one of the runtime primitives. The primitive keeps it in its queue under
// its own std::mutex and wakes it by `wake`; the task awaits `park`. A channel carries the wake-up
// so that cancellation of the wait (for example by `select`) is Asio's own, thread-safe machinery.
//
// The parked task owns its waiter; the primitive holds it only weakly. The channel belongs to the
// executor's context, so it must never outlive it: a runtime that ends drops its parked tasks,
// their waiters go with them, and a primitive that outlives the runtime holds nothing of it (a
// dead entry in its queue is skipped, never handed a lock).
#pragma once

#include <memory>

#include <boost/system/error_code.hpp>

#include "runtime/asio.h"

namespace quorin_agent::runtime::detail {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : signal(executor, 1) {}

  // Call with the owning primitive's mutex held.
  void wake() {
    woken = true;
    signal.try_send(boost::system::error_code{});
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  bool woken = false;  // guarded by the owning primitive's mutex
  bool exclusive = false;  // what a lock waiter asks for
};

// How a primitive's queue refers to a parked task.
using WaiterRef = std::weak_ptr<Waiter>;

inline bool refers_to(const WaiterRef& ref, const std::shared_ptr<Waiter>& waiter) {
  return !ref.owner_before(waiter) && !waiter.owner_before(ref);
}

// True when woken, false when the wait was cancelled first. A waiter may be woken and cancelled
// at once; the caller decides under its mutex by looking at `woken`.
awaitable<bool> park(Waiter& waiter);

[[noreturn]] void throw_cancelled();

}  // namespace quorin_agent::runtime::detail

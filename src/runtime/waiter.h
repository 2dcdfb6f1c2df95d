// A parked task inside one of the runtime primitives. The primitive keeps it in its queue under
// its own std::mutex and wakes it by `wake`; the task awaits `park`. A channel carries the wake-up
// so that cancellation of the wait (for example by `select`) is Asio's own, thread-safe machinery.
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

// True when woken, false when the wait was cancelled first. A waiter may be woken and cancelled
// at once; the caller decides under its mutex by looking at `woken`.
awaitable<bool> park(Waiter& waiter);

[[noreturn]] void throw_cancelled();

}  // namespace quorin_agent::runtime::detail

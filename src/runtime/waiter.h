// A parked task inside one of the runtime primitives. The primitive keeps it in its queue under
// its own std::mutex and wakes it by `wake`; the task awaits `park`. A channel carries the wake-up
// so that cancellation of the wait (for example by `select`) is Asio's own, thread-safe machinery.
//
// The parked task owns its waiter; the primitive holds it only weakly. The channel belongs to the
// executor's context, so it must never outlive it: a runtime that ends drops its parked tasks,
// their waiters go with them, and a primitive that outlives the runtime holds nothing of it (a
// dead entry in its queue is skipped, never handed a lock).
//
// While the runtime ends, a parked task may still exist with its channel already emptied by Asio
// (context_gate.h), and whoever wakes it (a destructor of another task being dropped, a plain
// thread) would reach for the missing receive. So a waiter is taken for waking only through the
// gate of its runtime: once that is closed, the task counts as gone, as it soon will be.
#pragma once

#include <boost/system/error_code.hpp>
#include <memory>

#include "runtime/asio.h"
#include "runtime/context_gate.h"

namespace quorin_agent::runtime::detail {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : signal(executor, 1), gate(ContextGate::of(executor)) {}

  // Call with the owning primitive's mutex held, through a LiveWaiter.
  void wake() {
    woken = true;
    signal.try_send(boost::system::error_code{});
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  const std::shared_ptr<ContextGate> gate;  // of the runtime the task runs on
  bool woken = false;                       // guarded by the owning primitive's mutex
  bool exclusive = false;                   // what a lock waiter asks for
};

// How a primitive's queue refers to a parked task: weakly, beside the gate of its runtime, which
// is looked at before the task is.
struct WaiterRef {
  explicit WaiterRef(const std::shared_ptr<Waiter>& waiter) : waiter(waiter), gate(waiter->gate) {}
  bool expired() const { return waiter.expired(); }

  std::weak_ptr<Waiter> waiter;
  std::shared_ptr<ContextGate> gate;
};

inline bool refers_to(const WaiterRef& ref, const std::shared_ptr<Waiter>& waiter) {
  return !ref.waiter.owner_before(waiter) && !waiter.owner_before(ref.waiter);
}

// A queued task taken for waking; empty when the task is gone or its runtime is ending. It holds
// the runtime's end back while it lives, so it lives only for the wake.
class LiveWaiter {
 public:
  explicit LiveWaiter(const WaiterRef& ref)
      : gate_(ref.gate), pass_(gate_->enter()), waiter_(pass_ ? ref.waiter.lock() : nullptr) {}
  LiveWaiter(const LiveWaiter&) = delete;
  LiveWaiter& operator=(const LiveWaiter&) = delete;

  explicit operator bool() const { return waiter_ != nullptr; }
  Waiter* operator->() const { return waiter_.get(); }

 private:
  std::shared_ptr<ContextGate> gate_;
  ContextGate::Pass pass_;
  // Let go of before the pass: when the task went meanwhile, this is the last owner, and the
  // channel goes here, with its context still there.
  std::shared_ptr<Waiter> waiter_;
};

// True when woken, false when the wait was cancelled first. A waiter may be woken and cancelled
// at once; the caller decides under its mutex by looking at `woken`.
awaitable<bool> park(Waiter& waiter);

[[noreturn]] void throw_cancelled();

}  // namespace quorin_agent::runtime::detail

// Whether an execution context still runs, for code that reaches its channels from outside a task:
// destructors (which also run while the context is being destroyed) and plain threads (GStreamer's,
// a grab lane's).
//
// An io_context that is destroyed shuts its services down in reverse order of creation, so the
// channel service goes before the scheduler: it lets go of every parked channel operation but
// leaves each channel saying that an operation waits. The tasks are dropped only after that, and a
// try_send or try_receive from one of their destructors then follows a missing operation. Nothing
// about the channel tells; the gate does. Its owner closes it once no thread runs the context any
// more and before the context is destroyed (Runtime does), and whoever touches a channel from
// outside a task does it holding a pass, or not at all:
//
//   if (auto pass = gate->enter()) channel.try_send(...);
//
// close() waits for the passes out, so no thread is inside a channel when the context goes. A pass
// is held only for the channel call itself, never across a wait.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/asio.h"

namespace quorin_agent::runtime {

class ContextGate {
 public:
  // The gate of the executor's execution context, made on first use. Shared: it outlives the
  // context for whoever still holds it, closed.
  static std::shared_ptr<ContextGate> of(const asio::any_io_executor& executor);
  static std::shared_ptr<ContextGate> of(asio::execution_context& context);

  class [[nodiscard]] Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class ContextGate;
    explicit Pass(ContextGate* gate) : gate_(gate) {}
    ContextGate* gate_;
  };

  // An empty pass once the gate is closed. A thread may hold several passes at once.
  Pass enter();
  // Refuses every later pass and waits until the passes handed out are given back.
  void close();
  bool is_closed() const;

 private:
  void leave();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int passes_ = 0;
  bool closed_ = false;
};

}  // namespace quorin_agent::runtime

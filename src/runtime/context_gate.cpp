#include "runtime/context_gate.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace quorin_agent::runtime {

namespace {

// Hangs the gate on its context, where every user of the context finds the same one.
class GateService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit GateService(asio::execution_context& context) : service(context) {}
  const std::shared_ptr<ContextGate> gate = std::make_shared<ContextGate>();

 private:
  // By now no thread runs the context. This comes too late when the channel service was made
  // after this one (it is then shut down first), which is why the context's owner closes the gate
  // itself, before the context is destroyed.
  void shutdown() override { gate->close(); }
};

}  // namespace

std::shared_ptr<ContextGate> ContextGate::of(const asio::any_io_executor& executor) {
  return of(asio::query(executor, asio::execution::context));
}

std::shared_ptr<ContextGate> ContextGate::of(asio::execution_context& context) {
  return asio::use_service<GateService>(context).gate;
}

ContextGate::Pass ContextGate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return Pass(nullptr);
  ++passes_;
  return Pass(this);
}

void ContextGate::leave() {
  // Notified under the lock: once close() returns, the gate may go at once.
  std::lock_guard lock(mutex_);
  if (--passes_ == 0) idle_.notify_all();
}

void ContextGate::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  idle_.wait(lock, [this] { return passes_ == 0; });
}

bool ContextGate::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace quorin_agent::runtime

#include "runtime/runtime.h"

#include <algorithm>

#include "runtime/context_gate.h"

namespace quorin_agent::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
  // Nothing runs a task any more; destroying the io_context drops the rest, after its channels have
  // let go of their parked operations. From here on destructors and plain threads leave its
  // channels alone (context_gate.h).
  ContextGate::of(io_)->close();
}

}  // namespace quorin_agent::runtime

#include "runtime/runtime.h"

#include <algorithm>
#include <string>

#include "runtime/context_gate.h"
#include "runtime/thread_name.h"

namespace quorin_agent::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_work_(asio::make_work_guard(blocking_)) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  blocking_threads = std::max(1u, blocking_threads);
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this, i] {
      name_this_thread("rt-worker-" + std::to_string(i));
      io_.run();
    });
  }
  blocking_threads_.reserve(blocking_threads);
  for (unsigned i = 0; i < blocking_threads; ++i) {
    blocking_threads_.emplace_back([this, i] {
      name_this_thread("rt-blocking-" + std::to_string(i));
      blocking_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_work_.reset();
  blocking_.stop();
  for (auto& t : blocking_threads_) t.join();
  // Nothing runs a task any more; destroying the io_context drops the rest, after its channels have
  // let go of their parked operations. From here on destructors and plain threads leave its
  // channels alone (context_gate.h).
  ContextGate::of(io_)->close();
}

}  // namespace quorin_agent::runtime

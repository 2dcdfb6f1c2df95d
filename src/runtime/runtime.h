// runtime/: the task runtime and the async primitives Asio lacks.
// May use: Boost.Asio only, no other folder.

// The task runtime: one io_context run by worker threads for every task of the agent, and a
// separate pool for blocking jobs so that no worker waits on a slow call. Its threads are named
// "rt-worker-N" and "rt-blocking-N".
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/asio.h"

namespace quorin_agent::runtime {

class Runtime {
 public:
  // workers == 0: one per hardware thread (at least two).
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the runtime and joins its threads; tasks still suspended are dropped. Their
  // destructors, and plain threads meanwhile, find its channels closed to them (context_gate.h).
  ~Runtime();

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Runs `job` on the blocking pool and resumes the awaiting task with its result.
  template <class F>
  awaitable<std::invoke_result_t<F>> spawn_blocking(F job) {
    using R = std::invoke_result_t<F>;
    // A named task, not a lambda temporary in the co_await operand: g++ 12 destroys such a
    // temporary twice, freeing whatever the job captured a second time.
    auto task = [job = std::move(job)]() mutable -> awaitable<R> { co_return std::invoke(job); };
    co_return co_await asio::co_spawn(blocking_.get_executor(), std::move(task), use_awaitable);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // An io_context of its own rather than an asio::thread_pool, whose threads cannot be named.
  asio::io_context blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;
};

}  // namespace quorin_agent::runtime

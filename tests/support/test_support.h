// Helpers shared by the tests: environment overrides, child processes, running a task to its end.
#pragma once

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace quorin_agent::test {

// Sets (or with nullopt unsets) an environment variable for the scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

struct ProcessResult {
  bool exited = false;     // ended through exit()
  int exit_code = -1;      // when exited
  int signal = 0;          // when killed by a signal
  bool timed_out = false;  // killed by us after the timeout
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (value) or remove (nullopt) on top of the current environment.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout{20000};
  // Stop the child (SIGTERM, then SIGKILL) once its standard output holds this text.
  std::optional<std::string> stop_when_out_contains;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// Strings as exec takes them: a null-terminated array of pointers into strings it owns. Made
// before fork: a child forked from a threaded process may call only async-signal-safe functions
// until it execs, since an allocation may wait for ever on a lock another thread held at the fork
// (the sanitizers' allocators and unwinder take such locks).
class ExecStrings {
 public:
  explicit ExecStrings(std::vector<std::string> strings);
  ExecStrings(const ExecStrings&) = delete;
  ExecStrings& operator=(const ExecStrings&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Runs a task on the runtime and waits for its result on the calling thread.
template <class T>
T block_on(runtime::Runtime& rt, awaitable<T> task,
           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  return future.get();
}

// A fresh, empty directory under the build tree's temporary area.
std::string make_temp_dir(const std::string& prefix);

}  // namespace quorin_agent::test

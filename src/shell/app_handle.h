// What the setup hook and the commands reach of the running shell: the shared application state
// and the task runtime. Cheap to copy; valid for as long as the App that made it.
#pragma once

#include <memory>

#include "runtime/runtime.h"
#include "shell/state_registry.h"

namespace quorin_agent::shell {

class AppHandle {
 public:
  AppHandle(StateRegistry& state, runtime::Runtime& runtime) : state_(&state), runtime_(&runtime) {}

  template <class T>
  std::shared_ptr<T> state() const {
    return state_->state<T>();
  }

  runtime::Runtime& runtime() const { return *runtime_; }
  asio::any_io_executor executor() const { return runtime_->executor(); }

 private:
  StateRegistry* state_;
  runtime::Runtime* runtime_;
};

}  // namespace quorin_agent::shell

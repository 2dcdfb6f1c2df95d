// spawn() starts a task on an executor and returns its join handle. Awaiting join() yields the
// task's result; dropping the handle detaches the task, which runs on regardless.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "runtime/event.h"

namespace quorin_agent::runtime {

namespace detail {
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct JoinState {
  std::mutex mutex;
  std::optional<Stored<T>> value;
  Event done;
};

// A task that throws has broken an invariant: nothing is unwound across tasks.
[[noreturn]] void abort_task(std::exception_ptr error);
}  // namespace detail

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  bool is_finished() const { return state_->done.is_set(); }

  // Waits for the task; yields its result once (later calls after a successful join abort).
  awaitable<T> join() {
    co_await state_->done.wait();
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      std::lock_guard lock(state_->mutex);
      if (!state_->value) std::abort();
      T value = std::move(*state_->value);
      state_->value.reset();
      co_return value;
    }
  }

  void detach() { state_.reset(); }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, awaitable<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  auto body = [](awaitable<T> task, std::shared_ptr<detail::JoinState<T>> state) -> awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      std::lock_guard lock(state->mutex);
      state->value.emplace();
    } else {
      auto value = co_await std::move(task);
      std::lock_guard lock(state->mutex);
      state->value.emplace(std::move(value));
    }
  };
  asio::co_spawn(executor, body(std::move(task), state),
                 [state](std::exception_ptr error) {
                   if (error) detail::abort_task(error);
                   state->done.set();
                 });
  return JoinHandle<T>(std::move(state));
}

}  // namespace quorin_agent::runtime

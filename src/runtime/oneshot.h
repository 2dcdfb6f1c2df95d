// A one-shot channel: one value, sent once, received once. Receiving is cancel-safe: a cancelled
// recv() leaves the value in place for the next one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/event.h"

namespace quorin_agent::runtime {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool receiver_gone = false;
  Event ready;  // set when a value arrives or the sender is dropped
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotSender() { close(); }

  // False, with the value dropped, when the receiver is gone.
  bool send(T value) {
    auto state = std::exchange(state_, nullptr);
    if (!state) return false;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_gone) return false;
      state->value = std::move(value);
    }
    state->ready.set();
    return true;
  }

 private:
  void close() {
    if (auto state = std::exchange(state_, nullptr)) state->ready.set();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
  }

  // The value, or nullopt when the sender was dropped without sending (or it was taken before).
  awaitable<std::optional<T>> recv() {
    co_await state_->ready.wait();
    // Woken and cancelled at once: leave the value for the next receive.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) detail::throw_cancelled();
    co_return take();
  }

  std::optional<T> try_recv() {
    if (!state_->ready.is_set()) return std::nullopt;
    return take();
  }

 private:
  std::optional<T> take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace quorin_agent::runtime

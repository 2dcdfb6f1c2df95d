// select(a, b): runs two awaitables, yields the first to complete and cancels the other. When both
// are ready at once, each wins half of the time: the start order is drawn at random, so neither
// side can starve the other.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "runtime/asio.h"

namespace quorin_agent::runtime {

namespace detail {
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Wrapped in an optional because co_spawn needs a default value for the failure case.
template <class T>
awaitable<std::optional<SelectValue<T>>> as_value(awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

bool coin_flip();
}  // namespace detail

template <class A, class B>
awaitable<std::variant<detail::SelectValue<A>, detail::SelectValue<B>>> select(awaitable<A> a,
                                                                               awaitable<B> b) {
  using Result = std::variant<detail::SelectValue<A>, detail::SelectValue<B>>;
  auto executor = co_await asio::this_coro::executor;
  auto op_a = asio::co_spawn(executor, detail::as_value(std::move(a)), asio::deferred);
  auto op_b = asio::co_spawn(executor, detail::as_value(std::move(b)), asio::deferred);
  namespace ex = asio::experimental;
  if (detail::coin_flip()) {
    auto [order, err_a, val_a, err_b, val_b] =
        co_await ex::make_parallel_group(std::move(op_a), std::move(op_b))
            .async_wait(ex::wait_for_one(), use_awaitable);
    if (order[0] == 0) {
      if (err_a) std::rethrow_exception(err_a);
      co_return Result(std::in_place_index<0>, std::move(*val_a));
    }
    if (err_b) std::rethrow_exception(err_b);
    co_return Result(std::in_place_index<1>, std::move(*val_b));
  } else {
    auto [order, err_b, val_b, err_a, val_a] =
        co_await ex::make_parallel_group(std::move(op_b), std::move(op_a))
            .async_wait(ex::wait_for_one(), use_awaitable);
    if (order[0] == 0) {
      if (err_b) std::rethrow_exception(err_b);
      co_return Result(std::in_place_index<1>, std::move(*val_b));
    }
    if (err_a) std::rethrow_exception(err_a);
    co_return Result(std::in_place_index<0>, std::move(*val_a));
  }
}

}  // namespace quorin_agent::runtime

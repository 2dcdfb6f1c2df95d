// select(a, b): runs two awaitables, yields the first to complete and cancels the other. When both
// are ready at once, each wins half of the time: the start order is drawn at random, so neither
// side can starve the other.
//
// Both run on a strand of their own, made from the caller's executor. The winner's completion
// emits the loser's cancellation from the winner's thread, while an operation of the loser that
// completes at the same moment resumes the loser, which clears that same cancellation slot
// (Asio's awaitable does so on every resumption). On a multi-threaded executor without a strand
// the two would touch the slot's handler at the same time; on one strand they take turns.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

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

// Starts `first`, then `second`, on `strand`; the result of `first` is alternative kFirst.
template <std::size_t kFirst, class Result, class First, class Second>
awaitable<Result> race(asio::any_io_executor strand, awaitable<First> first,
                       awaitable<Second> second) {
  namespace ex = asio::experimental;
  auto op_first = asio::co_spawn(strand, as_value(std::move(first)), asio::deferred);
  auto op_second = asio::co_spawn(strand, as_value(std::move(second)), asio::deferred);
  auto [order, err_first, val_first, err_second, val_second] =
      co_await ex::make_parallel_group(std::move(op_first), std::move(op_second))
          .async_wait(ex::wait_for_one(), use_awaitable);
  if (order[0] == 0) {
    if (err_first) std::rethrow_exception(err_first);
    co_return Result(std::in_place_index<kFirst>, std::move(*val_first));
  }
  if (err_second) std::rethrow_exception(err_second);
  co_return Result(std::in_place_index<1 - kFirst>, std::move(*val_second));
}
}  // namespace detail

template <class A, class B>
awaitable<std::variant<detail::SelectValue<A>, detail::SelectValue<B>>> select(awaitable<A> a,
                                                                               awaitable<B> b) {
  using Result = std::variant<detail::SelectValue<A>, detail::SelectValue<B>>;
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  // Continues inside the strand (dispatch runs the continuation in place), so that both branches
  // begin at once when started: Asio 1.81's co_spawn throws out of the runtime, instead of
  // completing, when its coroutine is cancelled before it has begun.
  co_await asio::dispatch(strand, use_awaitable);
  if (detail::coin_flip()) {
    auto run = detail::race<0, Result>(strand, std::move(a), std::move(b));
    co_return co_await std::move(run);
  }
  auto run = detail::race<1, Result>(strand, std::move(b), std::move(a));
  co_return co_await std::move(run);
}

}  // namespace quorin_agent::runtime

// select runs its two branches on one strand, also on a multi-threaded runtime: their steps take
// turns, so the winner's cancellation of the loser never meets a step of the loser on another
// thread, such as an operation of the loser completing and clearing its cancellation slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/select.h"
#include "support/test_support.h"

namespace quorin_agent::runtime {
namespace {

using namespace std::chrono_literals;

TEST(SelectStrand, BranchesTakeTurnsOnAMultiThreadedRuntime) {
  Runtime rt(4);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // Each step holds its thread for a moment; any step of the other branch run meanwhile on
  // another worker would be seen.
  auto branch = [&](int steps) -> awaitable<int> {
    for (int i = 0; i < steps; ++i) {
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --inside;
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    }
    co_return steps;
  };
  const auto first = test::block_on(rt, select(branch(20), branch(60)), 20s);
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), 20);
  EXPECT_EQ(most.load(), 1) << "the two branches ran at the same time";
}

}  // namespace
}  // namespace quorin_agent::runtime

/*
 * Unit tests of the runtime's primitives: the async mutex and read-write lock, join handles, the
 * one-shot channel, the cancellation token, select, a bounded Asio channel, blocking jobs, and
 * primitives that outlive their runtime. Most tests build a Runtime, start coroutines on its
 * executor with spawn, and have the test thread wait in block_on for a coroutine that returns the
 * result to check. Several tests use sleep_for so that one task parks before another acts. The
 * Select fairness test instead drives a plain io_context on the test thread.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "runtime/async_mutex.h"
#include "runtime/async_rwlock.h"
#include "runtime/cancellation.h"
#include "runtime/join_handle.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "support/test_support.h"

namespace quorin_agent::runtime {
namespace {

using namespace std::chrono_literals;
using test::block_on;

// Suspends only the calling coroutine, on a timer bound to that coroutine's executor, so other
// tasks keep running meanwhile.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// Sixteen tasks take the lock 500 times each. inside counts the current holders, and counter is
// read, then written back later, so any overlap of holders shows as max_inside above 1 or a lost
// update below 8000.
TEST(AsyncMutex, MutualExclusionUnderContention) {
  Runtime rt(4);
  struct Shared {
    int inside = 0;
    int max_inside = 0;
    long counter = 0;
  };
  AsyncMutex<Shared> mutex;
  std::vector<JoinHandle<void>> tasks;
  // Named: a coroutine lambda's captures live in the closure, which must outlive its tasks.
  auto body = [&]() -> awaitable<void> {
    for (int i = 0; i < 500; ++i) {
      auto guard = co_await mutex.lock();
      int now = ++guard->inside;
      guard->max_inside = std::max(guard->max_inside, now);
      long read = guard->counter;
      // At i = 0, 50, ..., 450 (ten times per task), the task yields while holding the guard,
      // which gives other tasks a chance to get in between the read and the write.
      if (i % 50 == 0) co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
      guard->counter = read + 1;
      --guard->inside;
    }
  };
  for (int t = 0; t < 16; ++t) tasks.push_back(spawn(rt.executor(), body()));
  block_on(rt, [&]() -> awaitable<void> {
    for (auto& t : tasks) co_await t.join();
  }());
  // Every task has been joined, so no guard is left and try_lock must succeed.
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->counter, 16 * 500);
  EXPECT_EQ((*guard)->max_inside, 1);
}

TEST(AsyncMutex, CancelledWaiterDoesNotTakeTheLock) {
  Runtime rt(2);
  AsyncMutex<int> mutex(0);
  block_on(rt, [&]() -> awaitable<void> {
    auto held = co_await mutex.lock();
    // The lock attempt loses against a short timer and must leave the queue.
    auto winner = co_await select(mutex.lock(), sleep_for(20ms));
    EXPECT_EQ(winner.index(), 1u);
  }());
  // held was released when the coroutine ended, so this succeeds only if the cancelled attempt
  // never received the lock.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Eight tasks each do 20 rounds of a read held for 1 ms followed by a write that adds one, so the
// value ends at 8 * 20 = 160.
TEST(AsyncRwLock, ReadersShareWritersExclude) {
  Runtime rt(4);
  struct Counts {
    std::atomic<int> readers{0};
    std::atomic<int> max_readers{0};
    std::atomic<bool> writer_overlap{false};
  } counts;
  AsyncRwLock<int> lock(0);
  std::vector<JoinHandle<void>> tasks;
  auto body = [&]() -> awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      {
        auto r = co_await lock.read();
        int now = ++counts.readers;
        int seen = counts.max_readers.load();
        // Raises max_readers to now. On failure, compare_exchange_weak reloads seen, and the loop
        // ends once seen is at least now.
        while (now > seen && !counts.max_readers.compare_exchange_weak(seen, now)) {
        }
        co_await sleep_for(1ms);
        --counts.readers;
      }
      {
        auto w = co_await lock.write();
        if (counts.readers.load() != 0) counts.writer_overlap = true;
        ++*w;
      }
    }
  };
  for (int t = 0; t < 8; ++t) tasks.push_back(spawn(rt.executor(), body()));
  block_on(rt, [&]() -> awaitable<void> {
    for (auto& t : tasks) co_await t.join();
    auto r = co_await lock.read();
    EXPECT_EQ(*r, 8 * 20);
  }());
  EXPECT_FALSE(counts.writer_overlap);
  EXPECT_GT(counts.max_readers.load(), 1);
}

// While a first reader holds the lock, a writer queues, and 10 ms later a new reader asks.
// Releasing the first reader must let the writer run before that reader, so the reader finds one
// element.
TEST(AsyncRwLock, QueuedWriterIsNotOvertakenByNewReaders) {
  Runtime rt(2);
  AsyncRwLock<std::vector<std::string>> lock;
  block_on(rt, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await lock.read();
    auto write = [&]() -> awaitable<void> {
      auto w = co_await lock.write();
      w->push_back("writer");
    };
    auto read = [&]() -> awaitable<void> {
      auto r = co_await lock.read();
      EXPECT_EQ(r->size(), 1u) << "a new reader ran before the queued writer";
    };
    auto writer = spawn(ex, write());
    co_await sleep_for(10ms);
    auto reader = spawn(ex, read());
    co_await sleep_for(10ms);
    { auto drop = std::move(first); }
    co_await writer.join();
    co_await reader.join();
  }());
}

TEST(JoinHandle, AwaitYieldsTheResult) {
  Runtime rt(2);
  auto value = block_on(rt, [&]() -> awaitable<int> {
    auto handle = spawn(co_await asio::this_coro::executor, []() -> awaitable<int> {
      co_await sleep_for(5ms);
      co_return 42;
    }());
    co_return co_await handle.join();
  }());
  EXPECT_EQ(value, 42);
}

TEST(JoinHandle, DroppedHandleDetachesTheTask) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<int>();
  {
    // The sender moves into the coroutine's frame, so it stays alive after the handle is dropped.
    auto handle = spawn(rt.executor(), [](OneShotSender<int> tx) -> awaitable<void> {
      co_await sleep_for(20ms);
      tx.send(7);
    }(std::move(tx)));
  }  // dropped here; the task must run on
  auto got = block_on(rt, rx.recv());
  EXPECT_EQ(got, 7);
}

TEST(OneShot, SenderDroppedGivesNothing) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<std::string>();
  { auto gone = std::move(tx); }
  // recv yields an empty optional once the sender is gone without sending.
  EXPECT_EQ(block_on(rt, rx.recv()), std::nullopt);
}

TEST(OneShot, SendFailsWhenReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  // With the receiver gone, send reports failure by returning false.
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, CancelledReceiveKeepsTheValue) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<int>();
  block_on(rt, [&]() -> awaitable<void> {
    // The receive loses to the timer. The channel must stay usable, so the value sent afterwards
    // still arrives.
    auto r = co_await select(rx.recv(), sleep_for(10ms));
    EXPECT_EQ(r.index(), 1u);
  }());
  tx.send(5);
  EXPECT_EQ(block_on(rt, rx.recv()), 5);
}

TEST(Cancellation, CancelWakesEveryWaiter) {
  Runtime rt(4);
  CancellationToken token;
  std::atomic<int> woken{0};
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(
        spawn(rt.executor(), [](CancellationToken t, std::atomic<int>& w) -> awaitable<void> {
          co_await t.cancelled();
          ++w;
        }(token, woken)));
  }
  // The pause gives the five waiters time to park, so the zero check shows that nothing woke them
  // before cancel.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  block_on(rt, [&]() -> awaitable<void> {
    for (auto& w : waiters) co_await w.join();
  }());
  EXPECT_EQ(woken.load(), 5);
  EXPECT_TRUE(token.is_cancelled());
  // A wait that starts after the cancellation completes at once.
  block_on(rt, token.cancelled(), 1s);
}

// Both branches finish at once. Over 4000 trials the first should win between 1800 and 2200 times.
TEST(Select, BothReadyIsRoughlyFair) {
  asio::io_context io;
  int first = 0;
  constexpr int kTrials = 4000;
  auto trials = [&]() -> awaitable<void> {
    for (int i = 0; i < kTrials; ++i) {
      auto r = co_await select([]() -> awaitable<int> { co_return 1; }(),
                               []() -> awaitable<int> { co_return 2; }());
      if (r.index() == 0) ++first;
    }
  };
  asio::co_spawn(io, trials(), asio::detached);
  io.run();
  // 4000 fair coin flips stay within 45..55 % with overwhelming probability.
  EXPECT_GT(first, kTrials * 45 / 100);
  EXPECT_LT(first, kTrials * 55 / 100);
}

TEST(Select, FirstToCompleteWinsAndTheOtherIsCancelled) {
  Runtime rt(2);
  // The 1 s passed to block_on is shorter than the 2 s branch, so the result must come from the
  // fast branch.
  auto r = block_on(rt,
                    select(sleep_for(2s),
                           []() -> awaitable<std::string> {
                             co_await sleep_for(5ms);
                             co_return "fast";
                           }()),
                    1s);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "fast");
}

TEST(BoundedChannel, SenderWaitsAtCapacity) {
  Runtime rt(2);
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  // Capacity 32. The 33rd async_send suspends until a receive makes room, which the pause before
  // the check should show.
  Channel channel(rt.executor(), 32);
  std::atomic<int> sent{0};
  auto produce = [&]() -> awaitable<void> {
    for (int i = 0; i < 33; ++i) {
      co_await channel.async_send(boost::system::error_code{}, i, use_awaitable);
      ++sent;
    }
  };
  auto producer = spawn(rt.executor(), produce());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 32) << "the 33rd send must wait for room";
  // Receiving the first value makes room, which lets the producer finish its last send.
  auto first = block_on(rt, channel.async_receive(use_awaitable));
  EXPECT_EQ(first, 0);
  block_on(rt, producer.join());
  EXPECT_EQ(sent.load(), 33);
}

TEST(Runtime, BlockingJobRunsOffTheWorkers) {
  Runtime rt(1, 1);
  auto ids = block_on(rt, [&]() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto worker = std::this_thread::get_id();
    // The job reports its own thread, which must differ from the thread of the coroutine that
    // awaited it.
    auto job = co_await rt.spawn_blocking([] { return std::this_thread::get_id(); });
    co_return std::make_pair(worker, job);
  }());
  EXPECT_NE(ids.first, ids.second);
}

// g++ 12 destroys a capturing lambda twice when it is a temporary inside a co_await operand;
// a job that owns heap memory must come back intact, and the memory be freed once.
TEST(Runtime, BlockingJobOwningMemoryIsDestroyedOnce) {
  Runtime rt(2, 2);
  // Repeated 200 times so that a second destruction of the captured string would show up as wrong
  // text or a heap fault.
  for (int i = 0; i < 200; ++i) {
    auto text = block_on(rt, [&]() -> awaitable<std::string> {
      auto job = [owned = std::string(100, 'x')] { return owned + "!"; };
      co_return co_await rt.spawn_blocking(std::move(job));
    }());
    ASSERT_EQ(text, std::string(100, 'x') + "!");
  }
}

// Primitives declared before their runtime outlive it with tasks still parked on them. The
// runtime's end drops those tasks; waking, unlocking and destroying the primitives afterwards
// must touch nothing that went with the runtime (an AddressSanitizer build catches a slip), and
// a lock must not be handed to a task that is gone.
TEST(Runtime, PrimitivesOutliveTheRuntimeTheirWaitersParkedOn) {
  Event event;
  AsyncMutex<int> mutex(0);
  AsyncRwLock<int> rwlock(0);
  CancellationToken token;
  auto [tx, rx] = oneshot<int>();
  // Taken here, outside the runtime, so that the mutex waiter started below stays parked.
  std::optional<AsyncMutex<int>::Guard> held_lock = mutex.try_lock();
  std::optional<AsyncRwLock<int>::ReadGuard> held_read;
  ASSERT_TRUE(held_lock);
  std::atomic<int> parked{0};
  std::atomic<int> resumed{0};
  {
    Runtime rt(2, 1);
    // A read lock is held from the runtime, so the write waiter parks too.
    block_on(rt, [&]() -> awaitable<void> { held_read.emplace(co_await rwlock.read()); }());
    // The inner coroutine lambda captures nothing and takes wait by value, so the waiter lives in
    // the coroutine frame and not in a closure that dies when park returns.
    auto park = [&](auto wait) {
      spawn(rt.executor(),
            [](auto wait, std::atomic<int>& parked, std::atomic<int>& resumed) -> awaitable<void> {
              ++parked;
              co_await wait();
              ++resumed;
            }(std::move(wait), parked, resumed))
          .detach();
    };
    park([&]() -> awaitable<void> { co_await event.wait(); });
    park([&]() -> awaitable<void> { (void)co_await mutex.lock(); });
    park([&]() -> awaitable<void> { (void)co_await rwlock.write(); });
    park([&]() -> awaitable<void> { co_await token.cancelled(); });
    park([&]() -> awaitable<void> { (void)co_await rx.recv(); });
    // Polls for up to 500 × 10 ms = 5 s until all five tasks have counted themselves in.
    for (int i = 0; i < 500 && parked.load() < 5; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(parked.load(), 5);
    std::this_thread::sleep_for(20ms);  // each task is inside its wait by now
  }
  EXPECT_EQ(resumed.load(), 0);
  // Wake-ups with nobody left to wake.
  event.set();
  token.cancel();
  // The receiver object still exists, so the send succeeds even though the task waiting on it was
  // dropped.
  EXPECT_TRUE(tx.send(1));
  held_lock.reset();
  held_read.reset();
  // The locks are free for whoever comes next, on another runtime.
  EXPECT_TRUE(mutex.try_lock().has_value());
  Runtime next(2, 1);
  auto written = [&]() -> awaitable<int> {
    auto guard = co_await rwlock.write();
    co_return *guard;
  };
  // The value is still 0 because the dropped writer never held the lock. The write is granted only
  // after held_read is released.
  EXPECT_EQ(block_on(next, written(), 5s), 0);
  EXPECT_EQ(resumed.load(), 0);
}

}  // namespace
}  // namespace quorin_agent::runtime

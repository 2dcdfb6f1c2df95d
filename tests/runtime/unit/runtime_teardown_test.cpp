// A runtime destroyed while tasks still run. Asio drops the tasks it still holds one after another,
// and the channels first: each channel lets go of its parked operations while still saying that an
// operation waits. A dropped task whose destructors wake another parked task, or a plain thread
// that wakes one meanwhile, must find the runtime ending and leave it alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/async_rwlock.h"
#include "runtime/join_handle.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace quorin_agent::runtime {
namespace {

using namespace std::chrono_literals;

struct Primitives {
  Primitives() : Primitives(oneshot<int>()) {}

  Event event;
  AsyncMutex<int> mutex{0};
  AsyncRwLock<int> rwlock{0};
  std::optional<OneShotSender<int>> tx;
  OneShotReceiver<int> rx;

 private:
  explicit Primitives(std::pair<OneShotSender<int>, OneShotReceiver<int>> pair)
      : tx(std::move(pair.first)), rx(std::move(pair.second)) {}
};

struct SetOnDrop {
  Event& event;
  ~SetOnDrop() { event.set(); }
};

struct Case {
  const char* name;
  // Taken by one task before the other parks; dropping it wakes the parked one.
  std::function<awaitable<std::shared_ptr<void>>(Primitives&)> hold;
  std::function<awaitable<void>(Primitives&)> wait;
};

const Case kCases[] = {
    {"an event set",
     [](Primitives& p) -> awaitable<std::shared_ptr<void>> {
       co_return std::make_shared<SetOnDrop>(p.event);
     },
     [](Primitives& p) -> awaitable<void> { co_await p.event.wait(); }},
    {"a mutex unlocked",
     [](Primitives& p) -> awaitable<std::shared_ptr<void>> {
       auto guard = co_await p.mutex.lock();
       co_return std::make_shared<AsyncMutex<int>::Guard>(std::move(guard));
     },
     [](Primitives& p) -> awaitable<void> { (void)co_await p.mutex.lock(); }},
    {"a write lock released",
     [](Primitives& p) -> awaitable<std::shared_ptr<void>> {
       auto guard = co_await p.rwlock.write();
       co_return std::make_shared<AsyncRwLock<int>::WriteGuard>(std::move(guard));
     },
     [](Primitives& p) -> awaitable<void> { (void)co_await p.rwlock.read(); }},
    {"a one-shot sender dropped",
     [](Primitives& p) -> awaitable<std::shared_ptr<void>> {
       auto tx = std::make_shared<OneShotSender<int>>(std::move(*p.tx));
       p.tx.reset();
       co_return tx;
     },
     [](Primitives& p) -> awaitable<void> { (void)co_await p.rx.recv(); }},
};

// Holds what wakes the other task, lets it park, then parks itself for good. Its wait starts after
// the other's, so Asio drops it first, while the other's channel still says that it waits.
awaitable<void> hold_and_park(const Case& c, Primitives& p, Event& other_parking, Event& never,
                              std::atomic<int>& stage) {
  auto held = co_await c.hold(p);
  stage = 1;
  co_await other_parking.wait();
  stage = 2;
  co_await never.wait();
}

// With one worker, the holding task resumes only once this one is parked.
awaitable<void> park(const Case& c, Primitives& p, Event& parking, std::atomic<bool>& resumed) {
  parking.set();
  co_await c.wait(p);
  resumed = true;
}

bool wait_for(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RuntimeTeardown, ADroppedTaskWakingAParkedOneEndsCleanly) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Primitives p;
    Event parking;
    Event never;
    std::atomic<int> stage{0};
    std::atomic<bool> resumed{false};
    {
      Runtime rt(1, 1);
      spawn(rt.executor(), hold_and_park(c, p, parking, never, stage)).detach();
      ASSERT_TRUE(wait_for([&] { return stage.load() == 1; }));
      spawn(rt.executor(), park(c, p, parking, resumed)).detach();
      ASSERT_TRUE(wait_for([&] { return stage.load() == 2; }));
    }
    EXPECT_FALSE(resumed.load());
    // What the dropped task released serves the tasks of the next runtime; nothing was handed to
    // the task that went.
    Runtime next(1, 1);
    EXPECT_NO_THROW(test::block_on(next, c.wait(p), 5s));
  }
}

// Dropped with its task, it has a plain thread wake the other tasks and waits for it, as a peer's
// stack that stops its threads lets them deliver what they were delivering.
struct WakeOthersOnDrop {
  std::vector<Event>& events;
  ~WakeOthersOnDrop() {
    std::thread waker([this] {
      for (auto& event : events) event.set();
    });
    waker.join();
  }
};

// Parks for good; its frame keeps the unnamed argument until the task is dropped.
awaitable<void> park_holding(std::shared_ptr<WakeOthersOnDrop> /*held*/, Event& never,
                             std::atomic<bool>& parked) {
  parked = true;
  co_await never.wait();
}

awaitable<void> wait_event(Event& event, std::atomic<int>& parked, std::atomic<int>& resumed) {
  ++parked;
  co_await event.wait();
  ++resumed;
}

TEST(RuntimeTeardown, AThreadWakingParkedTasksWhileTheRuntimeEndsTouchesNothingOfIt) {
  constexpr int kTasks = 50;
  std::vector<Event> events(kTasks);
  Event never;
  std::atomic<int> parked{0};
  std::atomic<int> resumed{0};
  std::atomic<bool> holder_parked{false};
  {
    Runtime rt(2, 1);
    for (auto& event : events) spawn(rt.executor(), wait_event(event, parked, resumed)).detach();
    ASSERT_TRUE(wait_for([&] { return parked.load() == kTasks; }));
    // Parked last, so dropped first, while the others still wait.
    auto held = std::make_shared<WakeOthersOnDrop>(events);
    spawn(rt.executor(), park_holding(std::move(held), never, holder_parked)).detach();
    ASSERT_TRUE(wait_for([&] { return holder_parked.load(); }));
    std::this_thread::sleep_for(20ms);  // every task is inside its wait by now
  }
  EXPECT_EQ(resumed.load(), 0);
  for (auto& event : events) EXPECT_TRUE(event.is_set());
}

}  // namespace
}  // namespace quorin_agent::runtime

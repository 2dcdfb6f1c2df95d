/*
 * Tests that a Responder answers at most once and, when bound to a GMainContext, runs its callback
 * on that context's thread. It also tests StateRegistry's one value per type. Answers records each
 * callback's text and calling thread under its mutex, and its responder() wires resolve and reject
 * to the two lists. Copies of a Responder share one answered state, and dropping the last one
 * unanswered rejects with kUnansweredText.
 */
#include "shell/responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/state_registry.h"

namespace quorin_agent::shell {
namespace {

struct Answers {
  std::mutex mutex;
  std::vector<std::string> resolved;
  std::vector<std::string> rejected;
  std::vector<std::thread::id> threads;

  Responder responder(GMainContext* context = nullptr) {
    // `on` returns a callback tied to one list. It captures `this` and the list by reference, so
    // Answers must outlive every Responder it makes.
    auto on = [this](std::vector<std::string>& list) {
      return [this, &list](std::string text) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(text));
        threads.push_back(std::this_thread::get_id());
      };
    };
    // With no context, these tests read the lists right after the calls, so the callback has run
    // by then.
    return Responder(context, on(resolved), on(rejected));
  }
};

TEST(Responder, AnswersOnceWhateverComesAfter) {
  Answers answers;
  Responder r = answers.responder();
  EXPECT_FALSE(r.answered());
  EXPECT_TRUE(r.resolve("[1]"));
  EXPECT_TRUE(r.answered());
  EXPECT_FALSE(r.resolve("[2]"));
  EXPECT_FALSE(r.reject("late"));
  // The copy shares the answered state, so rejecting through it fails too.
  Responder copy = r;
  EXPECT_FALSE(copy.reject("through a copy"));
  EXPECT_EQ(answers.resolved, std::vector<std::string>{"[1]"});
  EXPECT_TRUE(answers.rejected.empty());
}

TEST(Responder, RacingAnswersFromManyThreadsYieldExactlyOne) {
  Answers answers;
  std::atomic<int> winners = 0;
  {
    Responder r = answers.responder();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // Each thread captures its own copy of r. Even i resolve and odd i reject, so both paths
      // race for the single answer.
      threads.emplace_back([r, i, &winners] {
        bool won = i % 2 == 0 ? r.resolve(std::to_string(i)) : r.reject(std::to_string(i));
        if (won) ++winners;
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(answers.resolved.size() + answers.rejected.size(), 1u);
}

TEST(Responder, DroppedUnansweredRejects) {
  Answers answers;
  { Responder r = answers.responder(); }
  EXPECT_TRUE(answers.resolved.empty());
  // An unanswered Responder rejects on drop with that exact text.
  EXPECT_EQ(answers.rejected, std::vector<std::string>{std::string(kUnansweredText)});
}

TEST(Responder, BoundToAContextAnswersOnItsThread) {
  GMainContext* context = g_main_context_new();
  Answers answers;
  std::optional<Responder> r = answers.responder(context);
  // The resolve wins at once on the worker thread, but the callback is only queued on the context.
  std::thread worker([&] { EXPECT_TRUE(r->resolve("true")); });
  worker.join();
  // The Responder is dropped before the context runs, and the queued answer still arrives.
  r.reset();
  // Nothing runs until the context's own thread iterates it.
  {
    std::lock_guard lock(answers.mutex);
    EXPECT_TRUE(answers.resolved.empty());
  }
  std::thread::id context_thread;
  std::thread owner([&] {
    context_thread = std::this_thread::get_id();
    g_main_context_push_thread_default(context);
    // Non-blocking iterations, up to 1000, stop as soon as the answer has been recorded.
    for (int i = 0; i < 1000 && answers.resolved.empty(); ++i) {
      g_main_context_iteration(context, FALSE);
    }
    g_main_context_pop_thread_default(context);
  });
  owner.join();
  EXPECT_EQ(answers.resolved, std::vector<std::string>{"true"});
  ASSERT_EQ(answers.threads.size(), 1u);
  // The callback ran on the thread that iterated the context, not on the worker.
  EXPECT_EQ(answers.threads[0], context_thread);
  g_main_context_unref(context);
}

struct Counter {
  int value = 0;
};
struct Other {};

TEST(StateRegistry, OneValuePerTypeSharedByEveryReader) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_state<Counter>(), nullptr);
  auto counter = std::make_shared<Counter>();
  EXPECT_TRUE(registry.manage(counter));
  // A second value for the same type is refused, and the first stays managed.
  EXPECT_FALSE(registry.manage(std::make_shared<Counter>()));
  EXPECT_EQ(registry.state<Counter>(), counter);
  // state returns the shared pointer itself, so writes through it show in `counter`.
  registry.state<Counter>()->value = 5;
  EXPECT_EQ(counter->value, 5);
  EXPECT_EQ(registry.try_state<Other>(), nullptr);
}

TEST(StateRegistryDeathTest, MissingStateAborts) {
  StateRegistry registry;
  // Where try_state returns nullptr for an unmanaged type, state aborts with this message.
  EXPECT_DEATH(registry.state<Other>(), "state not managed");
}

}  // namespace
}  // namespace quorin_agent::shell

// The peer's event channel, driven the way GStreamer drives it: sends from plain threads, the
// receiver on the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "peer/event_channel.h"
#include "runtime/event.h"
#include "runtime/join_handle.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace quorin_agent::peer {
namespace {

using namespace std::chrono_literals;
using test::block_on;

SessionEvent input(int n) {
  return SessionEvent{SessionEvent::Input{
      media::capture::SharedBytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)})}};
}

// An Input event like input(n) whose payload's lifetime `payloads` follows.
SessionEvent tracked_input(int n, std::vector<std::weak_ptr<const void>>& payloads) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(1, static_cast<std::uint8_t>(n));
  payloads.push_back(bytes);
  return SessionEvent{
      SessionEvent::Input{media::capture::SharedBytes(bytes, bytes->data(), bytes->size())}};
}

// The payload byte of an Input event; -1 for the end of the channel, -2 for another event.
int recv_one(runtime::Runtime& rt, SessionEventReceiver& rx) {
  auto event = block_on(rt, rx.recv(), 10s);
  if (!event) return -1;
  auto* in = std::get_if<SessionEvent::Input>(&event->value);
  return in ? in->payload.span()[0] : -2;
}

// Waits until `count` stops growing for a while and returns it.
int settled(const std::atomic<int>& count) {
  int last = -1;
  while (count.load() != last) {
    last = count.load();
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

TEST(EventChannel, EventsArriveInOrderThenTheEnd) {
  runtime::Runtime rt(2);
  auto [tx, rx] = make_event_channel(rt.executor());
  // More than the channel holds, so that part of them waits in the hand-off.
  std::thread producer([tx = tx] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(input(i)));
  });
  producer.join();
  { auto gone = std::move(tx); }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(recv_one(rt, rx), i);
  EXPECT_EQ(recv_one(rt, rx), -1);
  EXPECT_EQ(recv_one(rt, rx), -1);
}

TEST(EventChannel, TheChannelEndsOnlyWhenEveryCloneIsGone) {
  runtime::Runtime rt(2);
  auto channel = make_event_channel(rt.executor());
  std::optional<EventSender> clone(channel.sender);
  { auto gone = std::move(channel.sender); }
  ASSERT_TRUE(clone->send(input(7)));
  EXPECT_EQ(recv_one(rt, channel.receiver), 7);
  clone.reset();
  EXPECT_EQ(recv_one(rt, channel.receiver), -1);
}

TEST(EventChannel, AFullChannelHoldsTheSenderBackUntilAnEventIsTaken) {
  runtime::Runtime rt(2);
  auto [tx, rx] = make_event_channel(rt.executor());
  constexpr int kTotal = 200;
  std::atomic<int> sent{0};
  std::thread producer([&, tx = tx] {
    for (int i = 0; i < kTotal; ++i) {
      ASSERT_TRUE(tx.send(input(i)));
      ++sent;
    }
  });
  // 64 in the channel, up to 64 more (and one in flight) in the hand-off, then the sender waits.
  const int stalled = settled(sent);
  EXPECT_GE(stalled, static_cast<int>(kSessionEventCapacity));
  EXPECT_LE(stalled, static_cast<int>(2 * kSessionEventCapacity) + 1);

  EXPECT_EQ(recv_one(rt, rx), 0);
  EXPECT_GT(settled(sent), stalled);

  for (int i = 1; i < kTotal; ++i) ASSERT_EQ(recv_one(rt, rx), i);
  producer.join();
}

TEST(EventChannel, ADroppedReceiverReleasesAWaitingSenderAndLaterSendsFail) {
  runtime::Runtime rt(2);
  auto channel = make_event_channel(rt.executor());
  std::atomic<int> sent{0};
  std::atomic<bool> last_result{true};
  std::thread producer([&, tx = channel.sender] {
    for (int i = 0; i < 300; ++i) {
      last_result = tx.send(input(i));
      ++sent;
    }
  });
  ASSERT_LT(settled(sent), 300);
  { auto gone = std::move(channel.receiver); }
  producer.join();
  EXPECT_FALSE(last_result);
  EXPECT_FALSE(channel.sender.send(input(1)));
}

// The task feeding the hand-off into a full channel waits for room; a receiver that goes must end
// that wait too, or the task would keep the channel and every event in it for ever.
TEST(EventChannel, ADroppedReceiverLetsGoOfEveryEventStillHeld) {
  runtime::Runtime rt(2);
  auto channel = make_event_channel(rt.executor());
  std::vector<std::weak_ptr<const void>> payloads;
  // The channel's 64, one held by the feeding task as it waits, one more in the hand-off.
  for (int i = 0; i < static_cast<int>(kSessionEventCapacity) + 2; ++i) {
    ASSERT_TRUE(channel.sender.send(tracked_input(i, payloads)));
  }
  std::this_thread::sleep_for(200ms);  // lets the feeding task reach its wait
  { auto gone = std::move(channel.receiver); }
  { auto gone = std::move(channel.sender); }

  const auto alive = [&] {
    return std::count_if(payloads.begin(), payloads.end(),
                         [](const auto& p) { return !p.expired(); });
  };
  for (auto until = std::chrono::steady_clock::now() + 10s;
       alive() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(alive(), 0) << "events still held after both ends are gone";
}

TEST(EventChannel, ReleasedWaitersQueueTheirEventsInsteadOfWaiting) {
  runtime::Runtime rt(2);
  auto [tx, rx] = make_event_channel(rt.executor());
  std::atomic<int> sent{0};
  std::thread producer([&, tx = tx] {
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(tx.send(input(i)));
      ++sent;
    }
  });
  ASSERT_LT(settled(sent), 150);
  tx.release_waiters();
  producer.join();
  EXPECT_EQ(sent, 150);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(recv_one(rt, rx), i);
}

// Dropped with a task of a runtime that ends, it first has a plain thread send on a clone of the
// sending end (as GStreamer's threads go on while a peer's stack stops), then lets its own go.
struct SendFromAThreadOnDrop {
  EventSender sender;
  std::atomic<int>& accepted;
  ~SendFromAThreadOnDrop() {
    std::thread thread([this, clone = sender] {
      for (int i = 0; i < 10; ++i) {
        if (clone.send(input(i))) ++accepted;
      }
    });
    thread.join();
  }
};

awaitable<void> receive_one(SessionEventReceiver rx, runtime::Event& parking,
                            std::atomic<bool>& received) {
  parking.set();
  (void)co_await rx.recv();
  received = true;
}

// Parks for good; its frame keeps the unnamed argument until the task is dropped.
awaitable<void> park_holding(std::shared_ptr<void> /*held*/, runtime::Event& never,
                             std::atomic<bool>& parked) {
  parked = true;
  co_await never.wait();
}

// The receiving task waits for an event when the runtime ends, and the sending end goes with
// another task, dropped before it. Asio has then let go of the waiting receive already: neither
// the end of the channel nor a thread's late send may reach for it, and no send is accepted into
// a channel nobody will read.
TEST(EventChannel, ARuntimeEndingWithTheReceiverWaitingTakesNoMoreSends) {
  const bool from_a_thread[] = {false, true};
  for (bool thread : from_a_thread) {
    SCOPED_TRACE(thread ? "a thread sends as the sending end goes" : "the last sending end goes");
    runtime::Event parking;
    runtime::Event never;
    std::atomic<bool> received{false};
    std::atomic<bool> holder_parked{false};
    std::atomic<int> accepted{0};
    {
      runtime::Runtime rt(1, 1);
      auto [tx, rx] = make_event_channel(rt.executor());
      runtime::spawn(rt.executor(), receive_one(std::move(rx), parking, received)).detach();
      for (auto until = std::chrono::steady_clock::now() + 10s;
           !parking.is_set() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(parking.is_set());
      // With one worker, this task starts once the receiver waits; it waits after it.
      std::shared_ptr<void> held;
      if (thread) {
        held = std::make_shared<SendFromAThreadOnDrop>(std::move(tx), accepted);
      } else {
        held = std::make_shared<EventSender>(std::move(tx));
      }
      runtime::spawn(rt.executor(), park_holding(std::move(held), never, holder_parked)).detach();
      for (auto until = std::chrono::steady_clock::now() + 10s;
           !holder_parked.load() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(holder_parked.load());
    }
    EXPECT_FALSE(received.load());
    EXPECT_EQ(accepted.load(), 0);
  }
}

// GStreamer lets go of the sending ends when it finishes with the stack, on its own threads and at
// times only after the runtime is gone. Once the receiver is gone, whether before the runtime ends
// or with it, a sending end holds nothing of the runtime: using and dropping it afterwards touches
// nothing that went with it (an AddressSanitizer build catches a slip), and lets go of every event.
TEST(EventChannel, ASendingEndOutlivingItsRuntimeHoldsNothingOfIt) {
  struct Case {
    const char* name;
    bool receiver_goes_first;  // else it goes with a task of the runtime
    int queued;                // events sent before it goes
  };
  const int on_their_way = static_cast<int>(kSessionEventCapacity) + 2;
  const Case cases[] = {{"the receiver dropped before the runtime ends", true, 0},
                        {"the receiver dropped with the runtime", false, 0},
                        {"as before, with events on their way", true, on_their_way},
                        {"as before, with the runtime", false, on_their_way}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Event never;
    std::atomic<bool> parked{false};
    std::optional<EventSender> tx;
    std::vector<std::weak_ptr<const void>> payloads;
    {
      runtime::Runtime rt(2, 1);
      auto channel = make_event_channel(rt.executor());
      tx.emplace(std::move(channel.sender));
      for (int i = 0; i < c.queued; ++i) {
        ASSERT_TRUE(tx->send(tracked_input(i, payloads)));
      }
      std::this_thread::sleep_for(50ms);  // lets the feeding task reach its wait
      if (c.receiver_goes_first) {
        { auto gone = std::move(channel.receiver); }
      } else {
        auto held = std::make_shared<SessionEventReceiver>(std::move(channel.receiver));
        runtime::spawn(rt.executor(), park_holding(std::move(held), never, parked)).detach();
        for (auto until = std::chrono::steady_clock::now() + 10s;
             !parked.load() && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(parked.load());
      }
    }
    EXPECT_FALSE(tx->send(input(1)));
    tx.reset();
    for (const auto& payload : payloads) EXPECT_TRUE(payload.expired());
  }
}

// The task that feeds the hand-off into the channel is started from the sending thread and may be
// dropped before it ever runs (its context stopped by then). It still lets go of the channel.
TEST(EventChannel, AFeedingTaskDroppedBeforeItRanLetsGoOfTheChannel) {
  std::optional<EventSender> tx;
  std::vector<std::weak_ptr<const void>> payloads;
  {
    asio::io_context io;  // never run
    auto channel = make_event_channel(io.get_executor());
    tx.emplace(std::move(channel.sender));
    // The channel's 64, then one for the feeding task, which is started and waits to run.
    for (int i = 0; i < static_cast<int>(kSessionEventCapacity) + 1; ++i) {
      ASSERT_TRUE(tx->send(tracked_input(i, payloads)));
    }
    { auto gone = std::move(channel.receiver); }
  }
  EXPECT_FALSE(tx->send(input(1)));
  tx.reset();
  for (const auto& payload : payloads) EXPECT_TRUE(payload.expired());
}

}  // namespace
}  // namespace quorin_agent::peer

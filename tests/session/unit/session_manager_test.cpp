/*
 * Checks the session manager's value types and shared state without any media. It checks the JSON
 * and debug forms of each status, and the strict parsing of session parameters from either a JSON
 * object or a positional array. It also checks a fresh manager's empty defaults, that clones and
 * copies of the manager, stop flag and quality cell share one underlying value, and that holding
 * the manager mutex holds back a recording command but not a task using the state mutex.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>

#include "commands/recording.h"
#include "json/value.h"
#include "session/manager.h"
#include "support/test_support.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;
using commands::Outcome;
using test::block_on;

TEST(SessionStatus, JsonAndDebugForms) {
  struct Case {
    SessionStatus status;
    std::string json;
    std::string debug;
  };
  const Case cases[] = {
      {{SessionStatus::Idle{}}, R"({"kind":"idle"})", "Idle"},
      {{SessionStatus::Connecting{"s1"}},
       R"({"kind":"connecting","session_id":"s1"})",
       R"(Connecting { session_id: "s1" })"},
      {{SessionStatus::Connected{"s1", 1700000000}},
       R"({"kind":"connected","session_id":"s1","started_at":1700000000})",
       R"(Connected { session_id: "s1", started_at: 1700000000 })"},
      {{SessionStatus::Disconnecting{""}},
       R"({"kind":"disconnecting","session_id":""})",
       R"(Disconnecting { session_id: "" })"},
      {{SessionStatus::Error{"internal: signaling closed unexpectedly"}},
       R"({"kind":"error","message":"internal: signaling closed unexpectedly"})",
       R"(Error { message: "internal: signaling closed unexpectedly" })"},
      {{SessionStatus::Error{"a\"b\\c\nd\x01"}},
       R"({"kind":"error","message":"a\"b\\c\nd\u0001"})",
       R"(Error { message: "a\"b\\c\nd\u{1}" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.serialize(), c.json);
    EXPECT_EQ(c.status.fmt_debug(), c.debug);
  }
}

TEST(SessionParams, StrictObjectAndArrayForms) {
  const std::string fields =
      R"("sessionId":"s1","signalingUrl":"wss://sig.example/ws","deviceJwt":"jwt",)"
      R"("iceServers":["stun:stun.example:3478"],"bitrateKbps":2500,"fps":30,)"
      R"("width":1280,"height":800)";
  const SessionParams expected{
      "s1", "wss://sig.example/ws", "jwt", {"stun:stun.example:3478"}, 2500, 30, 1280, 800};
  // Replaces the first occurrence of `from` in the valid fields and wraps the result in braces.
  // `from` must occur, because `find` returning `npos` makes `std::string::replace` throw.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string out = fields;
    out.replace(out.find(from), from.size(), to);
    return "{" + out + "}";
  };
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  // Unknown fields, even nested ones, are ignored. The array form takes the eight fields by
  // position, so seven or nine elements fail. Values that are negative, written with a decimal
  // point, or equal to 2^32 are each rejected as "expected u32".
  const Case cases[] = {
      {"{" + fields + "}", true, ""},
      {"{" + fields + R"(,"unknown":{"deep":[1,2]})" + "}", true, ""},
      {R"(["s1","wss://sig.example/ws","jwt",["stun:stun.example:3478"],2500,30,1280,800])", true,
       ""},
      {replace(R"("fps":30,)", ""), false, "missing field `fps`"},
      {"{" + fields + R"(,"sessionId":"s2")" + "}", false, "duplicate field `sessionId`"},
      {replace(R"("width":1280)", R"("width":-1)"), false, "expected u32"},
      {replace(R"("width":1280)", R"("width":1280.0)"), false, "expected u32"},
      {replace(R"("height":800)", R"("height":4294967296)"), false, "expected u32"},
      {replace(R"("deviceJwt":"jwt")", R"("deviceJwt":null)"), false, "expected a string"},
      {replace(R"(["stun:stun.example:3478"])", R"("stun:stun.example:3478")"), false,
       "expected a sequence"},
      {replace(R"(["stun:stun.example:3478"])", R"(["stun:a",5])"), false, "expected a string"},
      {R"(["s1","wss://sig.example/ws","jwt",[],2500,30,1280])", false,
       "invalid length 7, expected struct SessionParams with 8 elements"},
      {R"(["s1","wss://sig.example/ws","jwt",[],2500,30,1280,800,0])", false,
       "invalid length 9, expected struct SessionParams with 8 elements"},
      {"42", false, "expected struct SessionParams"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    auto r = SessionParams::from_json(*v);
    // On a mismatch the parse error message is printed next to the input, so a wrongly rejected
    // case shows its reason.
    ASSERT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().message);
    if (c.ok) {
      EXPECT_EQ(*r, expected) << c.text;
    } else {
      // Only a substring of the message is checked, because the full text may also carry a
      // position in the input.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

// Every session slot starts empty, with the grace window at 30 s and threshold 3. The recorder,
// the control grants and the stream table start empty too.
TEST(SessionManager, FreshManagerIsIdle) {
  runtime::Runtime rt(2);
  auto manager = SessionManager::create();
  block_on(rt, [&]() -> awaitable<void> {
    auto state = co_await manager.state()->lock();
    EXPECT_EQ(state->status, SessionStatus{SessionStatus::Idle{}});
    EXPECT_FALSE(state->session_handle.has_value());
    EXPECT_FALSE(state->stop_tx.has_value());
    EXPECT_FALSE(state->stop_flag.has_value());
    EXPECT_FALSE(state->quality_cell.has_value());
    EXPECT_FALSE(state->background_token.has_value());
    EXPECT_TRUE(state->background_handles.empty());
    EXPECT_EQ(state->stats_source, nullptr);
    EXPECT_FALSE(state->wss_mode);
    EXPECT_EQ(state->ice_grace.window, 30s);
    EXPECT_EQ(state->ice_grace.threshold, 3u);
    EXPECT_FALSE(state->ice_grace.first_failure.has_value());
    EXPECT_FALSE(state->ice_grace.last_failure.has_value());
    EXPECT_EQ(state->ice_grace.failures, 0u);
    auto recording = co_await manager.recorder()->snapshot();
    auto watermark = co_await manager.control_grants()->watermark("s");
    auto entry = co_await manager.streams()->entry("p");
    EXPECT_EQ(recording.serialize(), R"({"kind":"idle"})");
    EXPECT_FALSE(watermark.has_value());
    EXPECT_FALSE(entry.has_value());
  }());
}

TEST(SessionManager, IceGraceResetKeepsWindowAndThreshold) {
  // Reset clears the run (both timestamps and the count of 7) but keeps the configured window and
  // threshold.
  IceGraceWindow grace;
  grace.first_failure = std::chrono::steady_clock::now();
  grace.last_failure = grace.first_failure;
  grace.failures = 7;
  grace.reset();
  EXPECT_FALSE(grace.first_failure.has_value());
  EXPECT_FALSE(grace.last_failure.has_value());
  EXPECT_EQ(grace.failures, 0u);
  EXPECT_EQ(grace.window, 30s);
  EXPECT_EQ(grace.threshold, 3u);
}

TEST(SessionManager, CloneSeesEveryChange) {
  runtime::Runtime rt(2);
  auto original = SessionManager::create();
  auto clone = original.clone();
  auto rid = *json::parse_uuid("6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f");
  block_on(rt, [&]() -> awaitable<void> {
    {
      auto state = co_await clone.state()->lock();
      state->status = SessionStatus{SessionStatus::Connecting{"s1"}};
      state->wss_mode = true;
      state->ice_grace.failures = 2;
      // A default cell holds BALANCED (2), which the read through the original below checks.
      state->quality_cell = QualityCell();
    }
    bool granted = co_await clone.control_grants()->advance_watermark("share", 4);
    auto offered = co_await clone.streams()->apply_remote_offer("p1", "sdp");
    recording::StartParams params{rid, "s1", 30000, "", "", ""};
    auto started = co_await clone.recorder()->start(std::move(params));
    EXPECT_TRUE(granted);
    EXPECT_TRUE(offered.has_value());
    EXPECT_TRUE(started.has_value());

    QualityCell cell;
    {
      auto state = co_await original.state()->lock();
      EXPECT_EQ(state->status, SessionStatus{SessionStatus::Connecting{"s1"}});
      EXPECT_TRUE(state->wss_mode);
      EXPECT_EQ(state->ice_grace.failures, 2u);
      EXPECT_TRUE(state->quality_cell.has_value());
      // Returns early instead of dereferencing an empty optional when the check above fails.
      if (!state->quality_cell) co_return;
      cell = *state->quality_cell;
    }
    // The cell is shared too: a store through one copy is seen through the other.
    EXPECT_EQ(cell.load(), 2u);
    {
      auto state = co_await clone.state()->lock();
      // The store through the clone's state must show through the copy taken from the original,
      // changing it from 2 to 1 (HIGH).
      state->quality_cell->store(signaling::QualityProfile::High);
    }
    EXPECT_EQ(cell.load(), 1u);
    auto watermark = co_await original.control_grants()->watermark("share");
    auto entry = co_await original.streams()->entry("p1");
    auto recording = co_await original.recorder()->snapshot();
    EXPECT_EQ(watermark, 4u);
    EXPECT_TRUE(entry.has_value() && entry->remote_offer == "sdp");
    // A recording just started reports "starting" with the id given in its start parameters.
    EXPECT_EQ(recording.serialize(),
              R"({"kind":"starting","recording_id":"6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f"})");
  }());
  // Two managers made separately share nothing.
  auto other = SessionManager::create();
  // Managers made by separate `create` calls get distinct state and recorder objects.
  EXPECT_NE(other.state(), original.state());
  EXPECT_NE(other.recorder(), original.recorder());
}

TEST(SessionManager, StopFlagAndQualityCellAreSharedByCopies) {
  StopFlag flag;
  // A copy observes the original's `set`, while a newly made flag starts lowered.
  StopFlag copy = flag;
  EXPECT_FALSE(copy.is_set());
  flag.set();
  EXPECT_TRUE(copy.is_set());
  EXPECT_FALSE(StopFlag().is_set());  // each session gets a new, lowered flag

  QualityCell cell;
  QualityCell cell_copy = cell;
  // A new cell starts at BALANCED (2). A store of WSS fallback through one copy reads back as 6
  // through the other.
  EXPECT_EQ(cell_copy.load(), static_cast<std::uint8_t>(signaling::QualityProfile::Balanced));
  cell.store(signaling::QualityProfile::WssFallback);
  EXPECT_EQ(cell_copy.load(), 6u);
  EXPECT_EQ(QualityCell().load(), 2u);
}

// The recording commands take the manager mutex to reach the recorder, so while a stop holds it
// they wait; the state mutex is a separate lock that tasks can take meanwhile.
TEST(SessionManager, ManagerMutexHeldMakesCommandsWaitButNotTasks) {
  runtime::Runtime rt(2);
  auto shared = make_shared_session_manager();
  block_on(rt, [&]() -> awaitable<void> {
    // Holding the manager mutex here makes the spawned recording command wait for it.
    auto held = co_await shared->lock();
    auto state_handle = held->state();
    auto command =
        runtime::spawn(co_await asio::this_coro::executor, commands::get_recording_state(shared));
    // A task reaches the state mutex while the manager mutex is held.
    {
      // The state mutex is a separate lock, so this task takes it even while the manager mutex is
      // held.
      auto state = co_await state_handle->lock();
      state->wss_mode = true;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(use_awaitable);
    // After 50 ms the command is still blocked on the manager mutex.
    EXPECT_FALSE(command.is_finished());
    { auto release = std::move(held); }
    auto result = co_await command.join();
    EXPECT_EQ(result, Outcome(R"({"kind":"idle"})"));
  }());
}

}  // namespace
}  // namespace quorin_agent::session

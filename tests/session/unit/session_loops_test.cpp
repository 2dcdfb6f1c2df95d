// The session manager's rules apart from the media: the quality presets, the tick schedule, the
// ICE grace window, the bandwidth rule and the background loops (with short injected periods),
// and the manager's start and stop on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "commands/session.h"
#include "fixtures/captured_log.h"
#include "fixtures/manager_state.h"
#include "fixtures/session_harness.h"
#include "runtime/interval.h"
#include "runtime/runtime.h"
#include "session/background_loops.h"
#include "session/event_loop.h"
#include "session/manager.h"
#include "session/quality_presets.h"
#include "support/test_support.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::block_on;

test::CapturedLog& log() { return test::CapturedLog::instance(); }
// Counts the captured lines that contain `text` anywhere, so a short fragment such as "auto-bwe"
// matches every line of that loop.
std::size_t lines_with(std::string_view text) { return log().matching(text).size(); }
// Waits up to 10 s for exactly one matching line. If the line is logged a second time before a
// poll sees the count at one, the wait times out instead of passing.
bool wait_line(std::string_view text) {
  return test::wait_until([&] { return lines_with(text) == 1; }, 10s);
}

// The table is in profile order and `profile_name(i)` labels a failing entry. Index 3 doubles as a
// full example: its encoder settings are 1280x720 at 20 fps, 1150 kbps and a key frame every 15 s.
TEST(QualityPresets, BitrateUsedIsTheMiddleOfTheBand) {
  const std::uint32_t used[] = {4250, 11500, 4000, 1150, 800, 2000, 600};
  for (std::size_t i = 0; i < kQualityProfileCount; ++i) {
    EXPECT_EQ(QUALITY_PRESETS[i].bitrate_kbps(), used[i]) << profile_name(i);
  }
  const auto low = QUALITY_PRESETS[3].encoder_settings();
  EXPECT_EQ(low.width, 1280u);
  EXPECT_EQ(low.height, 720u);
  EXPECT_EQ(low.fps, 20u);
  EXPECT_EQ(low.bitrate_kbps, 1150u);
  EXPECT_EQ(low.keyframe_interval_sec, 15u);
}

// Traced: the first take at t0 succeeds and sets the deadline to t0+100. A wake at t0+101 moves it
// to t0+200, keeping the grid. A take at t0+550 succeeds but sets t0+650 (now plus one period),
// not t0+300, so the missed ticks are not replayed. A wake at t0+900 sets t0+1000, not a deadline
// already past.
TEST(TickSchedule, FirstTickAtOnceAndNoBurstAfterALateRound) {
  const auto t0 = Clock::now();
  runtime::TickSchedule s(100ms, t0);
  EXPECT_TRUE(s.take_if_due(t0));  // the first tick
  EXPECT_EQ(s.deadline(), t0 + 100ms);
  // On time: the caller waits, and the next tick keeps the grid.
  EXPECT_FALSE(s.take_if_due(t0 + 40ms));
  s.waited(t0 + 101ms);
  EXPECT_EQ(s.deadline(), t0 + 200ms);
  // A round that took 3.5 periods: one tick at once, the next a full period later.
  EXPECT_TRUE(s.take_if_due(t0 + 550ms));
  EXPECT_EQ(s.deadline(), t0 + 650ms);
  EXPECT_FALSE(s.take_if_due(t0 + 560ms));
  // A wake-up that itself came two periods late does not leave a tick already due.
  s.waited(t0 + 900ms);
  EXPECT_EQ(s.deadline(), t0 + 1000ms);
}

// The window is 30 s and three failures switch. A third failure exactly 30 s after the first still
// counts, so the bound is inclusive, while 30001 ms restarts the run at one. In the last case the
// run restarts at 31 s, and 40 s and 60 s make three within 29 s of it.
TEST(IceGraceWindow, ThreeFailuresWithinTheWindowSwitch) {
  const auto t0 = Clock::now();
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> at;  // failure times after t0
    std::vector<bool> switches;
    std::uint32_t failures;  // at the end
  };
  const Case cases[] = {
      {"first failure is absorbed", {0ms}, {false}, 1},
      {"three within the window", {0ms, 10s, 20s}, {false, false, true}, 3},
      {"the third exactly at the window's end", {0ms, 1s, 30s}, {false, false, true}, 3},
      {"a late failure starts a new run", {0ms, 20s, 30001ms}, {false, false, false}, 1},
      {"the new run counts from its own first",
       {0ms, 20s, 31s, 40s, 60s},
       {false, false, false, false, true},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IceGraceWindow grace;
    std::vector<bool> switches;
    for (auto at : c.at) switches.push_back(record_ice_failure(grace, t0 + at));
    EXPECT_EQ(switches, c.switches);
    EXPECT_EQ(grace.failures, c.failures);
    EXPECT_EQ(grace.last_failure, t0 + c.at.back());
  }
  // A counter already at its maximum stays there instead of wrapping to zero, and the call still
  // reports a switch.
  IceGraceWindow full;
  full.first_failure = t0;
  full.failures = std::numeric_limits<std::uint32_t>::max();
  EXPECT_TRUE(record_ice_failure(full, t0 + 1s));
  EXPECT_EQ(full.failures, std::numeric_limits<std::uint32_t>::max());
}

// The default sample gives BALANCED. HIGH needs more than 8,000,000 bps and loss below 1.0, and
// LOW needs less than 1,000,000 bps. An RTT over 250 or loss over 8.0 gives WSS fallback even at
// 500 bps. NaN RTT and loss fail every comparison and fall through to BALANCED.
TEST(BweRule, CandidatesWithStrictComparisons) {
  const float nan = std::nanf("");
  struct Case {
    BweSample sample;
    signaling::QualityProfile expected;
  };
  const Case cases[] = {
      {kDefaultBweSample, signaling::QualityProfile::Balanced},
      {{8'000'001, 50.0F, 0.5F}, signaling::QualityProfile::High},
      {{8'000'000, 50.0F, 0.5F}, signaling::QualityProfile::Balanced},
      {{8'000'001, 50.0F, 1.0F}, signaling::QualityProfile::Balanced},
      {{1'000'000, 50.0F, 0.0F}, signaling::QualityProfile::Balanced},
      {{999'999, 50.0F, 0.0F}, signaling::QualityProfile::Low},
      {{3'500'000, 50.0F, 0.0F}, signaling::QualityProfile::Balanced},
      {{9'000'000, 250.0F, 0.0F}, signaling::QualityProfile::High},
      {{9'000'000, 250.5F, 0.0F}, signaling::QualityProfile::WssFallback},
      {{9'000'000, 10.0F, 8.0F}, signaling::QualityProfile::Balanced},
      {{9'000'000, 10.0F, 8.5F}, signaling::QualityProfile::WssFallback},
      {{500, 10.0F, 9.0F}, signaling::QualityProfile::WssFallback},
      {{9'000'000, nan, nan}, signaling::QualityProfile::Balanced},
  };
  for (const auto& c : cases) {
    // `bwe_candidate` returns the profile as its raw byte, so the expected enum is cast to
    // `std::uint8_t` before comparing.
    EXPECT_EQ(bwe_candidate(c.sample), static_cast<std::uint8_t>(c.expected))
        << c.sample.bwe_bps << " " << c.sample.rtt_ms << " " << c.sample.loss;
  }
}

// A statistics source whose sample the test sets.
class SetSample final : public BweStatsSource {
 public:
  // Returns the same optional on every poll. With `std::nullopt` it models a source that has
  // nothing to report.
  explicit SetSample(std::optional<BweSample> sample) : sample_(sample) {}
  awaitable<std::optional<BweSample>> sample() override { co_return sample_; }

 private:
  std::optional<BweSample> sample_;
};

// Each test gets its own two-thread runtime and its own shared manager, so the loops and the state
// of one test never reach the next.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { log().clear(); }

  // Runs `f` with the state mutex held.
  template <class F>
  auto with_state(F f) {
    // Returns whatever `f` returns, so a test can read a field out under the lock or change state
    // and return a dummy value.
    return test::with_manager_state(rt, manager(), std::move(f));
  }

  // Takes the shared manager's lock only long enough to clone it. The clone reaches the same
  // state, so changes made through it are seen by the loops.
  SessionManager manager() {
    auto task = [](SharedSessionManager shared) -> awaitable<std::optional<SessionManager>> {
      auto guard = co_await shared->lock();
      co_return guard->clone();
    };
    return std::move(*block_on(rt, task(shared)));
  }

  // Both background loops get the same short period, so a 20 ms tick lets the tests watch several
  // rounds within a few hundred milliseconds.
  void start_loops(std::chrono::milliseconds period = 20ms) {
    block_on(rt, SessionManager::start_background_loops(shared, {period, period}));
  }

  // Returns the status JSON that the stop command replies with, which is `{"kind":"idle"}` in
  // every test here.
  std::string stop() { return block_on(rt, commands::stop_session(shared)); }

  runtime::Runtime rt{2};
  SharedSessionManager shared = make_shared_session_manager();
};

TEST_F(ManagerTest, TheQualityLoopUndoesAChangeUntilTheFirstStop) {
  // The second start must log a no-op and leave exactly two handles, one per loop. Three watchdog
  // ticks then show that both loops really run.
  start_loops();
  EXPECT_EQ(lines_with("INFO session background loops started (AUTO BWE 5s + signaling reconnect)"),
            1u);
  start_loops();
  EXPECT_EQ(lines_with("DEBUG background loops already running; start_background_loops is a no-op"),
            1u);
  EXPECT_EQ(with_state([](ManagerState& s) { return s.background_handles.size(); }), 2u);
  ASSERT_TRUE(test::wait_until([] {
    return lines_with("TRACE signaling reconnect watchdog tick (no active client)") >= 3;
  }));
  // No session: the quality loop has nothing to look at.
  EXPECT_EQ(lines_with("auto-bwe"), 0u);

  // A session's cell set to HIGH from outside comes back to BALANCED after two ticks.
  QualityCell cell;
  // Installing a cell is what the quality loop treats as a session. Its default value 2 is
  // BALANCED, which matches the default sample, so two ticks pass with no change.
  with_state([&](ManagerState& s) {
    s.quality_cell = cell;
    return 0;
  });
  ASSERT_TRUE(test::wait_until([] {
    return lines_with(R"(TRACE auto-bwe stats observed (no profile change) proposed="BALANCED")") >=
           2;
  }));
  // After HIGH (1) is stored from outside, the loop compares it with the default sample, asks for
  // BALANCED and writes 2 back. It logs the request with the sample's 3000000 bps and 50.0 ms.
  cell.store(signaling::QualityProfile::High);
  ASSERT_TRUE(test::wait_until([&] { return cell.load() == 2; }));
  EXPECT_TRUE(wait_line(R"(INFO AUTO BWE adapter requests profile change target="BALANCED" )"
                        R"(bwe_bps=3000000 rtt_ms=50.0)"));
  EXPECT_TRUE(wait_line(R"(INFO quality change requested profile="BALANCED")"));

  // A source that reports plenty of bandwidth twice in a row asks for HIGH.
  with_state([](ManagerState& s) {
    // At 8,000,001 bps with loss 0.5 the rule picks HIGH, so the cell goes to 1 and the logged
    // request carries this sample's own bandwidth and RTT.
    s.stats_source = std::make_shared<SetSample>(BweSample{8'000'001, 20.5F, 0.5F});
    return 0;
  });
  ASSERT_TRUE(test::wait_until([&] { return cell.load() == 1; }));
  EXPECT_TRUE(wait_line(R"(target="HIGH" bwe_bps=8000001 rtt_ms=20.5)"));
  // A source that yields nothing: the default sample again.
  with_state([](ManagerState& s) {
    // An empty sample falls back to the default sample, whose candidate is BALANCED, so the cell
    // returns to 2.
    s.stats_source = std::make_shared<SetSample>(std::nullopt);
    return 0;
  });
  ASSERT_TRUE(test::wait_until([&] { return cell.load() == 2; }));

  // The first stop ends both loops for good, even without a session.
  with_state([](ManagerState& s) {
    // The cell is removed first so that the stop finds no session and has to end the loops on its
    // own.
    s.quality_cell.reset();
    return 0;
  });
  EXPECT_EQ(stop(), R"({"kind":"idle"})");
  EXPECT_EQ(lines_with("DEBUG auto-bwe polling loop cancelled"), 1u);
  EXPECT_EQ(lines_with("DEBUG signaling reconnect watchdog cancelled"), 1u);
  // The stop cleared the loops' token and handles. Reinstalling the cell afterwards shows whether
  // anything still polls it.
  with_state([&](ManagerState& s) {
    EXPECT_FALSE(s.background_token);
    EXPECT_TRUE(s.background_handles.empty());
    s.quality_cell = cell;
    return 0;
  });
  // HIGH stays at 1 through ten periods and no new request is logged, so no loop is left running.
  cell.store(signaling::QualityProfile::High);
  const auto changes = lines_with("AUTO BWE adapter requests");
  std::this_thread::sleep_for(200ms);  // ten periods
  EXPECT_EQ(cell.load(), 1);
  EXPECT_EQ(lines_with("AUTO BWE adapter requests"), changes);
  // A second stop finds the loops already gone and logs no second cancellation.
  EXPECT_EQ(stop(), R"({"kind":"idle"})");  // nothing left to wait for
  EXPECT_EQ(lines_with("auto-bwe polling loop cancelled"), 1u);
}

TEST_F(ManagerTest, ChangeQualityReachesOnlyAnActiveSession) {
  const auto m = manager();
  // With no quality cell the request is logged and dropped.
  block_on(rt, m.change_quality(signaling::QualityProfile::Low));
  EXPECT_EQ(lines_with("DEBUG change_quality with no active session; ignored"), 1u);
  QualityCell cell;
  with_state([&](ManagerState& s) {
    s.quality_cell = cell;
    return 0;
  });
  // Once a cell is installed the request is written straight into it, and FAST_CONTROL reads back
  // as 4.
  block_on(rt, m.change_quality(signaling::QualityProfile::FastControl));
  EXPECT_EQ(cell.load(), 4);
  EXPECT_EQ(lines_with(R"(INFO quality change requested profile="FAST_CONTROL")"), 1u);
}

TEST_F(ManagerTest, SwitchToWssOnceAndStopResetsItOnlyForARunningSession) {
  const auto m = manager();
  // The grace window is primed as if three ICE failures had happened, so the switch can be seen to
  // clear it.
  with_state([](ManagerState& s) {
    s.ice_grace.failures = 3;
    s.ice_grace.first_failure = Clock::now();
    return 0;
  });
  block_on(rt, m.switch_to_wss());
  EXPECT_EQ(lines_with("INFO session transport switched to WSS fallback (ICE failed) previous=P2p"),
            1u);
  with_state([](ManagerState& s) {
    EXPECT_TRUE(s.wss_mode);
    EXPECT_EQ(s.ice_grace.failures, 0u);
    EXPECT_FALSE(s.ice_grace.first_failure);
    s.ice_grace.failures = 2;
    return 0;
  });
  // A second switch while already in WSS mode logs a no-op and leaves the counter, set to 2 since
  // the first switch, untouched.
  block_on(rt, m.switch_to_wss());
  EXPECT_EQ(lines_with("DEBUG switch_to_wss called while already in WSS mode; no-op"), 1u);
  EXPECT_EQ(with_state([](ManagerState& s) { return s.ice_grace.failures; }), 2u);

  // Idle: the flag and the window stay.
  EXPECT_EQ(stop(), R"({"kind":"idle"})");
  with_state([](ManagerState& s) {
    EXPECT_TRUE(s.wss_mode);
    EXPECT_EQ(s.ice_grace.failures, 2u);
    // A session that has failed: stop clears both.
    s.status = SessionStatus{SessionStatus::Error{"internal: gone"}};
    s.stats_source = std::make_shared<SetSample>(std::nullopt);
    return 0;
  });
  EXPECT_EQ(stop(), R"({"kind":"idle"})");
  with_state([](ManagerState& s) {
    EXPECT_TRUE(s.status.is_idle());
    EXPECT_FALSE(s.wss_mode);
    EXPECT_EQ(s.ice_grace.failures, 0u);
    EXPECT_EQ(s.ice_grace.window, std::chrono::seconds(30));
    EXPECT_EQ(s.ice_grace.threshold, 3u);
    EXPECT_FALSE(s.stats_source);
    return 0;
  });
}

// Sessions that fail in their set-up, before anything is opened.
TEST_F(ManagerTest, AFailedSessionHoldsErrorUntilStop) {
  test::AgentCommands agent(2);
  // The reply says "connecting" at once, because the bad URL is only found once the session runs.
  // The status then turns to an error that carries the URL in its message.
  auto started = agent.invoke("start_session", test::session_params_json("S1", "not a url", "T"));
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, R"({"sessionId":"S1","state":{"kind":"connecting","session_id":"S1"}})");
  const std::string error =
      R"({"kind":"error","message":"internal: invalid signaling url: not a url )";
  ASSERT_TRUE(
      test::wait_until([&] { return agent.invoke("get_session_status").text.starts_with(error); }));
  // A start while the status is Error is refused with the debug form of that status, and only a
  // stop brings the manager back to idle.
  auto refused = agent.invoke("start_session", test::session_params_json("S2", "ws://x", "T"));
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with(
      R"(internal: session already in state Error { message: "internal: invalid signaling url: )"))
      << refused.text;
  EXPECT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
  EXPECT_EQ(agent.invoke("get_session_status").text, R"({"kind":"idle"})");
  // The slots of the failed session were emptied by the session itself.
  const auto& m = agent.manager_handle();
  // Reads the slots through a clone under the state lock. All four must be empty, which shows the
  // failed session cleared them, not the stop.
  auto empty = [](SessionManager m) -> awaitable<std::optional<bool>> {
    auto s = co_await m.state()->lock();
    co_return !s->session_handle && !s->stop_tx && !s->stop_flag && !s->quality_cell;
  };
  EXPECT_TRUE(*block_on(agent.runtime(), empty(m.clone())));
}

// Covers four argument errors in turn: a missing `params`, a missing `fps`, a duplicate
// `sessionId` and a negative width. Each is rejected with the command's argument error, and the
// status stays idle, so the command body never ran.
TEST_F(ManagerTest, ArgumentErrorsComeBeforeTheBody) {
  test::AgentCommands agent(2);
  struct Case {
    std::string args;
    std::string error_start;
  };
  const Case cases[] = {
      {R"({})", R"(command start_session: missing required argument "params")"},
      {R"({"params":{"sessionId":"S","signalingUrl":"u","deviceJwt":"t","iceServers":[],"bitrateKbps":1,"width":1,"height":1}})",
       R"(command start_session: invalid argument "params": )"},
      {R"({"params":{"sessionId":"S","sessionId":"S","signalingUrl":"u","deviceJwt":"t","iceServers":[],"bitrateKbps":1,"fps":1,"width":1,"height":1}})",
       R"(command start_session: invalid argument "params": )"},
      {R"({"params":{"sessionId":"S","signalingUrl":"u","deviceJwt":"t","iceServers":[],"bitrateKbps":1,"fps":1,"width":-1,"height":1}})",
       R"(command start_session: invalid argument "params": )"},
  };
  for (const auto& c : cases) {
    auto reply = agent.invoke("start_session", c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.text.starts_with(c.error_start)) << reply.text;
  }
  // Because the captured log is one shared instance for the whole process, every test of this
  // fixture begins with `log().clear()` so that the counts below only see its own lines.
  EXPECT_EQ(agent.invoke("get_session_status").text, R"({"kind":"idle"})");
}

}  // namespace
}  // namespace quorin_agent::session

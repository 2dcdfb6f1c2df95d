// The session event loop with a real signaling connection to the in-process server, the real
// input injector on the test's Xvfb display and the manager's own state. Events go in through
// the sending end of a real event channel, as the peer's callbacks send them.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "fixtures/captured_log.h"
#include "fixtures/create_injector.h"
#include "fixtures/manager_state.h"
#include "fixtures/session_harness.h"
#include "fixtures/signaling_server.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "runtime/join_handle.h"
#include "runtime/runtime.h"
#include "session/event_loop.h"
#include "support/test_support.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

test::CapturedLog& log() { return test::CapturedLog::instance(); }
std::size_t lines_with(std::string_view text) { return log().matching(text).size(); }
bool wait_line(std::string_view text, std::size_t count = 1) {
  return test::wait_until([&] { return lines_with(text) >= count; }, 10s);
}

peer::SessionEvent input(std::string_view text) {
  return peer::SessionEvent{peer::SessionEvent::Input{
      media::capture::SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end()))}};
}
peer::SessionEvent candidate(std::string text, std::optional<std::string> ufrag = std::nullopt) {
  return peer::SessionEvent{peer::SessionEvent::LocalIceCandidate{
      signaling::IceCandidatePayload{std::move(text), "", 0, std::move(ufrag)}}};
}

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
    log().clear();
    auto connected = test::block_on(
        rt,
        [](std::string url) -> awaitable<std::optional<Result<signaling::SignalingConnection>>> {
          std::string token = "T", id = "S";
          co_return co_await signaling::SignalingClient::connect(std::move(url), std::move(token),
                                                                 std::move(id));
        }(server.url("/signal")));
    ASSERT_TRUE(connected && *connected) << (*connected).error().display();
    signaling = std::move(**connected);
    connection = server.accept();
    ASSERT_NE(connection, nullptr);
  }

  void TearDown() override {
    if (loop && !loop->is_finished()) {
      channel->sender.send(peer::SessionEvent{peer::SessionEvent::Closed{}});
      EXPECT_TRUE(test::wait_until([&] { return loop->is_finished(); }, 10s));
    }
  }

  void run(bool with_injector = true) {
    SharedInjector injector;
    if (with_injector) {
      auto created = test::create_injector(rt, 1280, 800);
      ASSERT_TRUE(created) << created.error().display();
      injector =
          std::make_shared<runtime::AsyncMutex<media::input::InputInjector>>(std::move(*created));
    }
    channel.emplace(peer::make_event_channel(rt.executor()));
    loop =
        runtime::spawn(rt.executor(), session_event_loop("S", std::move(channel->receiver),
                                                         signaling.client, manager.clone(), nullptr,
                                                         std::move(injector), answer_order));
  }

  void send(peer::SessionEvent event) { ASSERT_TRUE(channel->sender.send(std::move(event))); }

  template <class F>
  auto with_state(F f) {
    return test::with_manager_state(rt, manager, std::move(f));
  }

  runtime::Runtime rt{2};
  test::SignalingServer server;
  signaling::SignalingConnection signaling;
  std::shared_ptr<test::ServerConnection> connection;
  SessionManager manager = SessionManager::create();
  std::optional<peer::EventChannel> channel;
  std::optional<runtime::JoinHandle<void>> loop;
  AnswerOrder answer_order = std::make_shared<AnswerOrder::element_type>();
};

TEST_F(EventLoopTest, LocalCandidatesGoOutAsTheyAre) {
  run();
  send(candidate("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"));
  send(candidate("candidate:2 1 UDP 2015363326 10.0.0.1 40001 typ host", "uf"));
  auto first = connection->next_text();
  auto second = connection->next_text();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(json::parse(*first),
            (json{{"type", "ice_candidate"},
                  {"sessionId", "S"},
                  {"candidate",
                   {{"candidate", "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"},
                    {"sdpMid", ""},
                    {"sdpMLineIndex", 0}}}}));
  EXPECT_EQ(json::parse(*second).at("candidate").at("usernameFragment"), "uf");
}

// While an offer is being answered, the candidates gathered for it wait until the answer is queued:
// a browser refuses a candidate that arrives before the answer.
TEST_F(EventLoopTest, LocalCandidatesWaitWhileAnAnswerIsPending) {
  run();
  auto answering = answer_order->try_lock();
  ASSERT_TRUE(answering);
  send(candidate("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"));
  send(input("not input"));
  // The loop waits at the candidate: the input behind it is not read yet.
  EXPECT_FALSE(connection->next_event(300ms));
  EXPECT_EQ(lines_with("invalid input JSON"), 0u);

  answering.reset();
  auto sent = connection->next_text();
  ASSERT_TRUE(sent);
  EXPECT_EQ(json::parse(*sent).at("type"), "ice_candidate");
  EXPECT_TRUE(wait_line("invalid input JSON"));
}

TEST_F(EventLoopTest, InputIsInjectedAndBadInputIsLogged) {
  test::XClient x;
  run();
  send(input(R"({"kind":"mouse","x":0.5,"y":0.25,"action":"move"})"));
  EXPECT_TRUE(test::wait_until([&] {
    auto* reply = xcb_query_pointer_reply(
        x.connection(), xcb_query_pointer(x.connection(), x.screen().root), nullptr);
    const bool there = reply != nullptr && reply->root_x == 640 && reply->root_y == 200;
    std::free(reply);
    return there;
  }));

  send(input("hello"));
  ASSERT_TRUE(wait_line("WARN invalid input JSON error=json error: "));
  EXPECT_EQ(lines_with("payload_len=5"), 1u);

  send(input(R"({"kind":"key","code":"Numpad5","action":"down"})"));
  ASSERT_TRUE(
      wait_line("WARN input dispatch failed error=internal: unsupported key code: Numpad5"));
}

// Input that an X server which has stopped answering leaves hanging fails at the time limit,
// logged like any other failed dispatch, and the loop goes on with the next event.
TEST_F(EventLoopTest, InputLeftUnansweredByTheXServerFailsAtTheTimeLimit) {
  test::XvfbServer display("320x240x24");
  test::ScopedEnv env("DISPLAY", display.display());
  run();
  const auto frozen = display.freeze();
  send(input(R"({"kind":"mouse","x":0.5,"y":0.5,"action":"move"})"));
  send(peer::SessionEvent{peer::SessionEvent::IceFailed{}});
  ASSERT_TRUE(wait_line(
      "WARN input dispatch failed error=internal: XTEST request timed out after 2000 ms"));
  EXPECT_TRUE(wait_line("ICE failed event absorbed"));
}

TEST_F(EventLoopTest, WithoutAnInjectorInputIsDroppedUnread) {
  run(/*with_injector=*/false);
  send(input("hello"));
  send(peer::SessionEvent{peer::SessionEvent::IceFailed{}});
  // The failure after the input shows that the loop has passed it.
  ASSERT_TRUE(wait_line("ICE failed event absorbed"));
  EXPECT_EQ(lines_with("invalid input JSON"), 0u);
}

TEST_F(EventLoopTest, IceFailuresSwitchToTheFallbackAtTheThirdInTheWindow) {
  run();
  for (int i = 0; i < 3; ++i) send(peer::SessionEvent{peer::SessionEvent::IceFailed{}});
  ASSERT_TRUE(
      wait_line("INFO session transport switched to WSS fallback (ICE failed) previous=P2p"));
  EXPECT_EQ(lines_with("DEBUG ICE failed event absorbed by 30s grace window"), 2u);
  with_state([](ManagerState& s) {
    EXPECT_TRUE(s.wss_mode);
    EXPECT_EQ(s.ice_grace.failures, 0u);
    return 0;
  });
  // Already switched: a run that reaches the threshold again is a no-op.
  for (int i = 0; i < 3; ++i) send(peer::SessionEvent{peer::SessionEvent::IceFailed{}});
  ASSERT_TRUE(wait_line("DEBUG switch_to_wss called while already in WSS mode; no-op"));
  EXPECT_EQ(lines_with("DEBUG ICE failed event absorbed by 30s grace window"), 4u);
  EXPECT_EQ(lines_with("session transport switched"), 1u);
  EXPECT_EQ(with_state([](ManagerState& s) { return s.ice_grace.failures; }), 3u);
}

TEST_F(EventLoopTest, ClosedEndsTheLoopAndLaterEventsAreNeverRead) {
  run();
  send(peer::SessionEvent{peer::SessionEvent::Closed{}});
  // Taken by the channel or refused, depending on how soon the loop has gone.
  (void)channel->sender.send(candidate("candidate:9 1 UDP 1 127.0.0.1 40009 typ host"));
  ASSERT_TRUE(test::wait_until([&] { return loop->is_finished(); }, 10s));
  EXPECT_FALSE(channel->sender.send(candidate("candidate:10 1 UDP 1 127.0.0.1 1 typ host")));
  EXPECT_FALSE(connection->next_event(300ms).has_value()) << "a candidate went out after Closed";
}

TEST_F(EventLoopTest, ACandidateThatCannotBeSentIsLostSilently) {
  run();
  connection->reset_tcp();
  // Writes fail once the reset has arrived; the loop goes on without a word of its own.
  for (int i = 0; i < 5; ++i) {
    send(candidate("candidate:" + std::to_string(i) + " 1 UDP 1 127.0.0.1 1 typ host"));
    std::this_thread::sleep_for(50ms);
  }
  send(peer::SessionEvent{peer::SessionEvent::IceFailed{}});
  ASSERT_TRUE(wait_line("ICE failed event absorbed"));
  EXPECT_TRUE(
      test::block_on(rt, [](std::shared_ptr<signaling::SignalingClient> c) -> awaitable<bool> {
        signaling::OutboundSignal message{signaling::OutboundSignal::RegisterDevice{"S"}};
        auto sent = co_await signaling::send_signal(*c, std::move(message));
        co_return !sent && sent.error().display() == "internal: signaling tx closed";
      }(signaling.client)));
  for (const auto& line : log().lines()) {
    EXPECT_EQ(line.find("candidate"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quorin_agent::session

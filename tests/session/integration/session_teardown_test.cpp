// The agent's runtime destroyed while a session still runs, as a test that returns early or ends
// without stop_session destroys it: the process goes on, and the session lets go of its
// connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "fixtures/session_harness.h"
#include "fixtures/signaling_server.h"
#include "fixtures/viewer_peer.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "tok+en";

// Sends pointer moves on the viewer's input channel until it goes, so that GStreamer's threads
// deliver input while the agent's runtime ends.
class InputStream {
 public:
  explicit InputStream(test::ViewerPeer& viewer)
      : thread_([this, &viewer] {
          while (!stop_.load()) {
            viewer.send_text("input", R"({"kind":"mouse","x":0.5,"y":0.5,"action":"move"})");
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~InputStream() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Several times in a row, so that a slip in one teardown also meets the next session.
TEST(SessionTeardown, ARuntimeDestroyedWhileAViewerWatchesEndsCleanly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::optional<test::AgentCommands> agent(std::in_place);
    test::SignalingServer server;
    test::ViewerOptions options;
    options.request_key_frame_on_loss = true;
    test::ViewerPeer viewer(options);
    auto reply = agent->invoke("start_session",
                               test::session_params_json("S1", server.url("/signal"), kToken));
    ASSERT_TRUE(reply.ok) << reply.text;
    auto connection = server.accept();
    ASSERT_NE(connection, nullptr);
    test::ViewerSignaling side(connection, &viewer, "S1");
    ASSERT_TRUE(side.wait_message("register_device"));
    side.send_offer();
    ASSERT_TRUE(viewer.wait_decoded(5, 30s));
    ASSERT_TRUE(viewer.wait_channel_open("input", 10s));
    {
      InputStream input(viewer);
      std::this_thread::sleep_for(50ms);
      agent.reset();
    }
    EXPECT_TRUE(side.wait_closed(10s)) << "the signaling connection outlived the runtime";
  }
}

// The session is still connecting: opening its signaling connection (the server never answers
// it), or joined and waiting for the viewer's offer.
TEST(SessionTeardown, ARuntimeDestroyedWhileTheSessionConnectsEndsCleanly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      SCOPED_TRACE("opening");
      test::StalledServer server(test::StalledServer::Stall::Silent);
      std::optional<test::AgentCommands> agent(std::in_place);
      auto reply =
          agent->invoke("start_session", test::session_params_json("S1", server.url(), kToken));
      ASSERT_TRUE(reply.ok) << reply.text;
      ASSERT_TRUE(server.wait_stalled(1));
      agent.reset();
      EXPECT_TRUE(server.wait_closed(1, 10s)) << "the connection outlived the runtime";
    }
    {
      SCOPED_TRACE("waiting for the offer");
      std::optional<test::AgentCommands> agent(std::in_place);
      test::SignalingServer server;
      auto reply = agent->invoke("start_session",
                                 test::session_params_json("S1", server.url("/signal"), kToken));
      ASSERT_TRUE(reply.ok) << reply.text;
      auto connection = server.accept();
      ASSERT_NE(connection, nullptr);
      test::ViewerSignaling side(connection, nullptr, "S1");
      ASSERT_TRUE(side.wait_message("register_device"));
      EXPECT_EQ(agent->invoke("get_session_status").text,
                R"({"kind":"connecting","session_id":"S1"})");
      agent.reset();
      EXPECT_TRUE(side.wait_closed(10s)) << "the signaling connection outlived the runtime";
    }
  }
}

}  // namespace
}  // namespace quorin_agent::session

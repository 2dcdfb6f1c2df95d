// What a streaming session of a 4K desktop leaves resident once it has ended: the frame
// buffers of the grab, the conversion and the encoder go with the session, not into the
// allocator's heap for good.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/session_harness.h"
#include "fixtures/signaling_server.h"
#include "fixtures/test_images.h"
#include "fixtures/viewer_peer.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "support/test_support.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;

std::size_t rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Resident memory once the ended session's threads have gone. Nothing is trimmed by hand: this
// is what the agent keeps.
std::size_t settled_rss_kib() {
  std::size_t last = thread_count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    const std::size_t now = thread_count();
    if (now == last) break;
    last = now;
  }
  return rss_kib();
}

class SessionMemoryTest : public ::testing::Test {
 protected:
  // One allocator arena for every thread, as in the soak test: per-thread arenas would keep a few
  // MiB each whatever the sessions do.
  static void SetUpTestSuite() { mallopt(M_ARENA_MAX, 1); }

  // A session streamed to a viewer until it has decoded `frames` pictures, then stopped. The
  // viewer goes first: its decoder's pictures share this process's heap, and freed after the
  // session's end they would stay resident and be counted as the agent's.
  void stream_session(const std::string& id, std::size_t frames) {
    auto reply = agent.invoke(
        "start_session",
        test::session_params_json(id, server.url("/signal"), "token", 30, 3840, 2160, 8000));
    ASSERT_TRUE(reply.ok) << reply.text;
    auto connection = server.accept();
    ASSERT_NE(connection, nullptr) << "the agent did not connect";
    test::ViewerOptions options;
    options.request_key_frame_on_loss = true;
    auto viewer = std::make_unique<test::ViewerPeer>(options);
    {
      test::ViewerSignaling side(connection, viewer.get(), id);
      ASSERT_TRUE(side.wait_message("register_device"));
      side.send_offer();
      ASSERT_TRUE(side.wait_message("answer"));
      ASSERT_TRUE(viewer->wait_decoded(frames, 60s)) << id;
      side.forget_viewer();
      viewer.reset();
      ASSERT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
    }
  }

  test::AgentCommands agent;
  test::SignalingServer server;
};

TEST_F(SessionMemoryTest, A4kSessionLeavesNoMoreThanAbout20MBResident) {
  // A first session on a small screen loads what any session loads once (GStreamer's plugins,
  // the encoder library) without frame-sized buffers.
  {
    test::XvfbServer small("320x240x24");
    test::ScopedEnv display("DISPLAY", small.display());
    test::XClient x;
    x.paint_root(test::desktop_like_bgra(320, 240, 0));
    ASSERT_NO_FATAL_FAILURE(stream_session("warm-up", 3));
  }
  test::XvfbServer screen("3840x2160x24");
  test::ScopedEnv display("DISPLAY", screen.display());
  {
    test::XClient x;
    x.paint_root(test::desktop_like_bgra(3840, 2160, 1));
  }
  const std::size_t before = settled_rss_kib();
  ASSERT_NO_FATAL_FAILURE(stream_session("4k", 10));
  const std::size_t after = settled_rss_kib();
  std::printf("resident before the session: %zu MiB, after it: %zu MiB\n", before / 1024,
              after / 1024);
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer holds freed memory back in its quarantine: resident size says nothing there.
  EXPECT_LE(after, before + 20 * 1024) << "before " << before << " KiB, after " << after << " KiB";
#endif
}

}  // namespace
}  // namespace quorin_agent::session

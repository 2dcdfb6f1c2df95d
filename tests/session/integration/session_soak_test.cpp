// Two hundred sessions in a row, ended every way a session ends (a stop, the viewer's bye, the
// signaling connection reset under it), against the loopback signaling server; every fourth one
// streams to a viewer first. What the process holds (open files, threads, resident memory) must
// not grow with the number of sessions: every task, socket and pipeline of a session goes with it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/session_harness.h"
#include "fixtures/signaling_server.h"
#include "fixtures/test_images.h"
#include "fixtures/viewer_peer.h"
#include "fixtures/x_client.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;

constexpr int kCycles = 200;
constexpr int kWarmUp = 12;  // GStreamer's registry, plugin loading and first-use caches

struct Footprint {
  std::size_t files = 0;
  std::size_t threads = 0;
  std::size_t rss_kib = 0;
};

std::size_t entries(const char* directory) {
  std::size_t n = 0;
  if (DIR* d = opendir(directory)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

Footprint footprint() {
  Footprint f;
  f.files = entries("/proc/self/fd");
  f.threads = entries("/proc/self/task");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stoul(line.substr(6));
  }
  return f;
}

std::string describe(const Footprint& f) {
  return std::to_string(f.files) + " open files, " + std::to_string(f.threads) + " threads, " +
         std::to_string(f.rss_kib / 1024) + " MiB resident";
}

enum class End { Stop, ViewerBye, ServerReset };

class SessionSoakTest : public ::testing::Test {
 protected:
  // One allocator arena for every thread: with one per thread, glibc keeps a few MiB resident in
  // each of up to eight arenas per core as threads come and go, which says nothing of what the
  // sessions hold.
  static void SetUpTestSuite() { mallopt(M_ARENA_MAX, 1); }

  std::string status() { return agent.invoke("get_session_status").text; }

  // One whole session, ended as `end` says; returns once the agent is idle again.
  void cycle(int n, End end, bool stream) {
    const std::string id = "S" + std::to_string(n);
    auto reply = agent.invoke("start_session",
                              test::session_params_json(id, server.url("/signal"), "token", 30));
    ASSERT_TRUE(reply.ok) << reply.text;
    auto connection = server.accept();
    ASSERT_NE(connection, nullptr) << "the agent did not connect";
    std::unique_ptr<test::ViewerPeer> viewer;
    if (stream) {
      test::ViewerOptions options;
      options.request_key_frame_on_loss = true;
      viewer = std::make_unique<test::ViewerPeer>(options);
    }
    {
      test::ViewerSignaling side(connection, viewer.get(), id);
      ASSERT_TRUE(side.wait_message("register_device"));
      if (stream) {
        side.send_offer();
        ASSERT_TRUE(side.wait_message("answer"));
        ASSERT_TRUE(viewer->wait_decoded(3, 30s)) << "session " << n;
      }
      switch (end) {
        case End::Stop:
          ASSERT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
          break;
        case End::ViewerBye:
          side.send(R"({"type":"bye","sessionId":")" + id + R"(","from":"viewer"})");
          ASSERT_TRUE(test::wait_until([&] { return status() == R"({"kind":"idle"})"; }))
              << status();
          break;
        case End::ServerReset:
          connection->reset_tcp();
          ASSERT_TRUE(test::wait_until([&] { return status().find("error") != std::string::npos; }))
              << status();
          ASSERT_EQ(agent.invoke("stop_session").text, R"({"kind":"idle"})");
          break;
      }
    }
    viewer.reset();
  }

  // What is left once the ended sessions' detached tasks had time to finish: no change for 2 s
  // (a pipeline's threads may go one by one, slowly on a loaded or instrumented build).
  Footprint settled() {
    Footprint last = footprint();
    int unchanged = 0;
    for (int i = 0; i < 150 && unchanged < 10; ++i) {
      std::this_thread::sleep_for(200ms);
      const Footprint now = footprint();
      unchanged = now.files == last.files && now.threads == last.threads ? unchanged + 1 : 0;
      last = now;
    }
    // Memory the allocator keeps for reuse is not held by anyone.
    malloc_trim(0);
    return footprint();
  }

  test::AgentCommands agent;
  test::SignalingServer server;
};

TEST_F(SessionSoakTest, TwoHundredSessionsLeaveNothingBehind) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  {
    test::XClient x;
    x.paint_root(
        test::desktop_like_bgra(x.screen().width_in_pixels, x.screen().height_in_pixels, 1));
  }
  const End ends[] = {End::Stop, End::ViewerBye, End::ServerReset};
  Footprint start;
  for (int n = 0; n < kCycles; ++n) {
    if (n == kWarmUp) start = settled();
    ASSERT_NO_FATAL_FAILURE(cycle(n, ends[n % 3], n % 4 == 0)) << "session " << n;
  }
  const Footprint end = settled();
  std::printf("after %d sessions: %s\nafter %d more: %s\n", kWarmUp, describe(start).c_str(),
              kCycles - kWarmUp, describe(end).c_str());
  // Flat: what one session might hold by chance at the moment of reading, never a growth with
  // the number of sessions (a leaked socket or thread per session would be 60 or more).
  EXPECT_LE(end.files, start.files + 4) << describe(end);
  EXPECT_LE(end.threads, start.threads + 4) << describe(end);
#ifndef __SANITIZE_ADDRESS__
  // Under AddressSanitizer freed memory waits in its quarantine (up to 256 MiB) and is never
  // handed back; LeakSanitizer looks for leaks there instead.
  EXPECT_LE(end.rss_kib, start.rss_kib + 16 * 1024) << describe(end);
#endif
}

}  // namespace
}  // namespace quorin_agent::session

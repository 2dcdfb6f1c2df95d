#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "media/capture/x11.h"
#include "runtime/join_handle.h"
#include "support/test_support.h"

namespace quorin_agent::media::capture {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using test::ScopedEnv;

constexpr const char* kConnectPrefix =
    "internal: X11 connect failed (no display / not running under X?): ";

std::string error_text(const Result<CapturedFrame>& r) {
  return r ? std::string("(success)") : r.error().display();
}
std::string error_text(const Result<void>& r) {
  return r ? std::string("(success)") : r.error().display();
}

constexpr const char* kGetImageTimedOut = "internal: X11 GetImage timed out after 2000 ms";
constexpr const char* kConnectTimedOut = "internal: X11 connect timed out after 2000 ms";
constexpr const char* kConnectSkipped =
    "internal: X11 connect skipped: an earlier connect has had no answer from the X server for "
    "over 2000 ms";

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Polls `done` every 20 ms for at most `bound`.
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Keeps every thread of a runtime's blocking pool busy until it goes.
class BusyBlockingPool {
 public:
  BusyBlockingPool(runtime::Runtime& rt, int threads) {
    std::vector<std::future<void>> started;
    for (int i = 0; i < threads; ++i) {
      auto began = std::make_shared<std::promise<void>>();
      started.push_back(began->get_future());
      asio::post(rt.blocking_executor(), [began, released = released_] {
        began->set_value();
        released.wait();
      });
    }
    for (auto& s : started) s.wait();
  }
  ~BusyBlockingPool() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

std::uint64_t us_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
    x_.emplace();
    screen_ = &x_->screen();
  }

  std::unique_ptr<ScreenCapturer> capturer() {
    return X11Capturer::create(rt_.blocking_executor());
  }

  // Paints random pixels over the whole root window; returns them as B, G, R, X rows.
  std::vector<std::uint8_t> paint_random_screen(std::uint32_t seed) {
    std::vector<std::uint8_t> pixels(std::size_t{screen_->width_in_pixels} *
                                     screen_->height_in_pixels * 4);
    std::mt19937 rng(seed);
    for (auto& b : pixels) b = static_cast<std::uint8_t>(rng());
    x_->paint_root(pixels);
    return pixels;
  }

  runtime::Runtime rt_{2};
  std::optional<test::XClient> x_;
  const xcb_screen_t* screen_ = nullptr;
};

TEST_F(X11CaptureTest, GrabsTheWholeScreenAsOpaqueBgra) {
  auto pattern = paint_random_screen(11);
  auto cap = capturer();
  const auto before_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(block_on(rt_, cap->start(CaptureSettings{0, 640, 360, 30})));
  auto frame = block_on(rt_, cap->capture_frame());
  const std::uint64_t bound = us_since(before_start);
  ASSERT_TRUE(frame) << error_text(frame);
  // The screen's own size, whatever the settings asked for.
  EXPECT_EQ(frame->width, screen_->width_in_pixels);
  EXPECT_EQ(frame->height, screen_->height_in_pixels);
  EXPECT_EQ(frame->stride, frame->width * 4);
  ASSERT_EQ(frame->data.size(), std::size_t{frame->stride} * frame->height);
  EXPECT_GT(frame->timestamp_us, 0u);
  EXPECT_LE(frame->timestamp_us, bound);
  std::size_t wrong_colour = 0, wrong_alpha = 0;
  const std::uint8_t* got = frame->data.data();
  for (std::size_t i = 0; i < pattern.size(); i += 4) {
    wrong_colour +=
        got[i] != pattern[i] || got[i + 1] != pattern[i + 1] || got[i + 2] != pattern[i + 2];
    wrong_alpha += got[i + 3] != 255;
  }
  EXPECT_EQ(wrong_colour, 0u);
  EXPECT_EQ(wrong_alpha, 0u);

  // The connection stays open: the next grab sees the next picture.
  pattern = paint_random_screen(12);
  auto second = block_on(rt_, cap->capture_frame());
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_GE(second->timestamp_us, frame->timestamp_us);
  EXPECT_EQ(second->data.data()[4000], pattern[4000]);
  EXPECT_TRUE(block_on(rt_, cap->stop()));
}

TEST_F(X11CaptureTest, GrabWithoutStartConnectsLazilyWithoutTimestamps) {
  auto cap = capturer();
  for (int round = 0; round < 2; ++round) {
    auto frame = block_on(rt_, cap->capture_frame());
    ASSERT_TRUE(frame) << error_text(frame);
    EXPECT_EQ(frame->timestamp_us, 0u);
    EXPECT_EQ(frame->width, screen_->width_in_pixels);
  }
  // After stop: connected lazily again, and still no time base.
  ASSERT_TRUE(block_on(rt_, cap->start({})));
  ASSERT_TRUE(block_on(rt_, cap->stop()));
  auto frame = block_on(rt_, cap->capture_frame());
  ASSERT_TRUE(frame) << error_text(frame);
  EXPECT_EQ(frame->timestamp_us, 0u);
}

TEST_F(X11CaptureTest, SecondStartRestartsTheTimeBase) {
  auto cap = capturer();
  ASSERT_TRUE(block_on(rt_, cap->start({})));
  std::this_thread::sleep_for(50ms);
  auto first = block_on(rt_, cap->capture_frame());
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_GE(first->timestamp_us, 50000u);
  const auto before_restart = std::chrono::steady_clock::now();
  ASSERT_TRUE(block_on(rt_, cap->start({})));
  auto second = block_on(rt_, cap->capture_frame());
  const std::uint64_t bound = us_since(before_restart);
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_LE(second->timestamp_us, bound);
}

TEST_F(X11CaptureTest, FailedStartKeepsItsInstantForALaterLazyConnect) {
  auto cap = capturer();
  const auto before_start = std::chrono::steady_clock::now();
  {
    ScopedEnv no_display("DISPLAY", std::nullopt);
    auto started = block_on(rt_, cap->start({}));
    EXPECT_EQ(error_text(started),
              std::string(kConnectPrefix) + "display name could not be parsed (is DISPLAY set?)");
  }
  std::this_thread::sleep_for(30ms);
  auto frame = block_on(rt_, cap->capture_frame());
  const std::uint64_t bound = us_since(before_start);
  ASSERT_TRUE(frame) << error_text(frame);
  EXPECT_GE(frame->timestamp_us, 30000u);
  EXPECT_LE(frame->timestamp_us, bound);
}

TEST_F(X11CaptureTest, ConnectFailures) {
  const std::string display = std::getenv("DISPLAY");
  struct Case {
    std::optional<std::string> display;
    std::string reason;
  };
  const Case cases[] = {
      {std::nullopt, "display name could not be parsed (is DISPLAY set?)"},
      {":65000", "socket, pipe or other stream error"},
      // A screen the server does not have.
      {display.substr(0, display.find('.')) + ".3", "the display has no such screen"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("DISPLAY", c.display);
    auto cap = capturer();
    EXPECT_EQ(error_text(block_on(rt_, cap->start({}))), kConnectPrefix + c.reason);
    EXPECT_EQ(error_text(block_on(rt_, cap->capture_frame())), kConnectPrefix + c.reason);
  }
}

// A server that stops answering (stopped like a hung X server) fails each grab at its time limit;
// no call waits for the server (block_on gives up after 10 s), and the stuck request is ended
// rather than left to hold the capturer's thread.
TEST(X11Capture, AFrozenServerFailsGrabsAtTheTimeLimit) {
  test::XvfbServer server("640x480x24");
  ScopedEnv env("DISPLAY", server.display());
  runtime::Runtime rt(2);
  auto cap = X11Capturer::create(rt.blocking_executor());
  ASSERT_TRUE(block_on(rt, cap->start({})));
  ASSERT_TRUE(block_on(rt, cap->capture_frame()));
  const std::size_t threads = thread_count();

  const auto frozen = server.freeze();
  EXPECT_EQ(error_text(block_on(rt, cap->capture_frame(), 10s)), kGetImageTimedOut);
  // The abandoned grab took its connection along; the reconnect waits for the server as well.
  EXPECT_EQ(error_text(block_on(rt, cap->capture_frame(), 10s)), kConnectTimedOut);
  // While that connect waits, neither this capturer nor another of the runtime starts one more.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(error_text(block_on(rt, cap->capture_frame(), 10s)), kConnectSkipped);
    auto other = X11Capturer::create(rt.blocking_executor());
    EXPECT_EQ(error_text(block_on(rt, other->start({}), 10s)), kConnectSkipped);
  }
  EXPECT_EQ(thread_count(), threads);

  server.thaw();
  // The waiting connect is answered and dropped; grabs work again.
  Result<CapturedFrame> frame = std::unexpected(AgentError::internal("no grab yet"));
  EXPECT_TRUE(eventually([&] {
    frame = block_on(rt, cap->capture_frame(), 10s);
    return frame.has_value();
  })) << error_text(frame);
  EXPECT_EQ(thread_count(), threads);
}

// Grabs have a lane of their own: they never queue behind the runtime's blocking jobs, and a
// grab stuck on a frozen server holds up neither another capturer's grabs nor those jobs.
TEST(X11Capture, GrabsHaveALaneOfTheirOwn) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  runtime::Runtime rt(2, 1);
  {
    BusyBlockingPool busy(rt, 1);
    auto cap = X11Capturer::create(rt.blocking_executor());
    ASSERT_TRUE(block_on(rt, cap->start({}), 10s));
    auto frame = block_on(rt, cap->capture_frame(), 10s);
    EXPECT_TRUE(frame) << error_text(frame);
  }

  test::XvfbServer frozen_display("320x240x24");
  std::unique_ptr<ScreenCapturer> stuck;
  {
    ScopedEnv env("DISPLAY", frozen_display.display());
    stuck = X11Capturer::create(rt.blocking_executor());
    ASSERT_TRUE(block_on(rt, stuck->start({})));
  }
  auto other = X11Capturer::create(rt.blocking_executor());
  ASSERT_TRUE(block_on(rt, other->start({})));
  const auto frozen = frozen_display.freeze();
  auto stuck_grab = runtime::spawn(rt.executor(), stuck->capture_frame());
  // While that grab waits for its server:
  auto frame = block_on(rt, other->capture_frame(), 10s);
  EXPECT_TRUE(frame) << error_text(frame);
  EXPECT_EQ(block_on(rt, rt.spawn_blocking([] { return 7; }), 10s), 7);
  EXPECT_EQ(error_text(block_on(rt, stuck_grab.join(), 10s)), kGetImageTimedOut);
}

// Capturers that end while their connect waits for a frozen server leave at most one thread
// behind between them, and that one ends once the server answers.
TEST(X11Capture, CapturersEndedOnAFrozenServerLeaveAtMostOneThread) {
  test::XvfbServer server("640x480x24");
  ScopedEnv env("DISPLAY", server.display());
  runtime::Runtime rt(2);
  const std::size_t threads = thread_count();
  const auto frozen = server.freeze();
  for (int i = 0; i < 4; ++i) {
    auto cap = X11Capturer::create(rt.blocking_executor());
    EXPECT_EQ(error_text(block_on(rt, cap->start({}), 10s)),
              i == 0 ? kConnectTimedOut : kConnectSkipped);
  }
  EXPECT_EQ(thread_count(), threads + 1);
  server.thaw();
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  auto cap = X11Capturer::create(rt.blocking_executor());
  EXPECT_TRUE(eventually([&] { return block_on(rt, cap->start({}), 10s).has_value(); }));
}

}  // namespace
}  // namespace quorin_agent::media::capture

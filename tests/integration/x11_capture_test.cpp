/*
 * Runs the X11 screen capturer against a live X server and checks what a grab returns: the whole
 * screen as 4-byte pixels in the painted B, G, R order with the fourth byte forced to 255, and a
 * timestamp counted in microseconds from the last start, including a failed one, or zero when no
 * start was made. The fixture requires DISPLAY and opens its own X client, which paints the root
 * window with seeded random bytes so that a grab can be compared byte by byte. Tests that need
 * another screen depth or a server they can kill start their own virtual server and point DISPLAY
 * at it. Every capturer call runs to completion through block_on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "capture/x11.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "support/test_support.h"

namespace quorin_agent::capture {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using test::ScopedEnv;

// Every connect failure is reported as this prefix followed by the reason, and the tests compare
// the whole text.
constexpr const char* kConnectPrefix =
    "internal: X11 connect failed (no display / not running under X?): ";

// A success becomes "(success)", so an exact comparison against an expected error fails with
// readable output instead of calling error() on a success.
std::string error_text(const Result<CapturedFrame>& r) {
  return r ? std::string("(success)") : r.error().display();
}
std::string error_text(const Result<void>& r) {
  return r ? std::string("(success)") : r.error().display();
}

// Read just after a grab, this bounds from above any timestamp measured from an instant at or
// after t.
std::uint64_t us_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display the test stops here, before x_ or screen_ are set.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
    x_.emplace();
    screen_ = &x_->screen();
  }

  std::unique_ptr<ScreenCapturer> capturer() {
    return X11Capturer::create(rt_.blocking_executor());
  }

  // Paints random pixels over the whole root window; returns them as B, G, R, X rows.
  std::vector<std::uint8_t> paint_random_screen(std::uint32_t seed) {
    // The first factor is widened to size_t before multiplying; a 1920x1080 screen gives 1920 *
    // 1080 * 4 = 8294400 bytes, packed with no row padding.
    std::vector<std::uint8_t> pixels(std::size_t{screen_->width_in_pixels} *
                                     screen_->height_in_pixels * 4);
    // A fixed seed makes the picture repeatable, and the tests pass different seeds to paint a new
    // picture.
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
  // The instant is taken before start, so the frame's timestamp must fall in (0, bound].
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
  // Each step covers one pixel: its first three bytes must equal the painted ones, and the fourth
  // must be 255 even though a random byte was painted there.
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
  // Byte 4000 is the first byte of pixel 1000, sampled to show the second grab read the freshly
  // painted picture.
  EXPECT_EQ(second->data.data()[4000], pattern[4000]);
  EXPECT_TRUE(block_on(rt_, cap->stop()));
}

// A grab with no start connects on demand and, having no time base, stamps 0; the second round
// checks the same again.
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

// After a 50 ms sleep the first stamp is at least 50000 µs; a second start must reset the base, or
// the next stamp would exceed the few microseconds bounded since the restart.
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
    // ScopedEnv restores DISPLAY when this block ends, so the later grab can connect lazily.
    ScopedEnv no_display("DISPLAY", std::nullopt);
    auto started = block_on(rt_, cap->start({}));
    EXPECT_EQ(error_text(started),
              std::string(kConnectPrefix) + "display name could not be parsed (is DISPLAY set?)");
  }
  std::this_thread::sleep_for(30ms);
  auto frame = block_on(rt_, cap->capture_frame());
  const std::uint64_t bound = us_since(before_start);
  ASSERT_TRUE(frame) << error_text(frame);
  // At least 30000 µs shows the time base was set at the failed start, not at the lazy connect.
  EXPECT_GE(frame->timestamp_us, 30000u);
  EXPECT_LE(frame->timestamp_us, bound);
}

TEST_F(X11CaptureTest, ConnectFailures) {
  const std::string display = std::getenv("DISPLAY");
  struct Case {
    std::optional<std::string> display;
    std::string reason;
  };
  // The third case cuts any ".screen" suffix from the real display and asks for screen 3 (":99.0"
  // becomes ":99.3"); start and a grab must report the same reason.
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

TEST(X11Capture, SixteenBitScreenIsRefusedWithItsLength) {
  // At 16 bits a frame returns 1920 * 1080 * 2 = 4147200 bytes instead of the 1920 * 1080 * 4 =
  // 8294400 expected; start succeeds and each of two grabs is refused alike.
  test::XvfbServer server("1920x1080x16");
  ScopedEnv env("DISPLAY", server.display());
  runtime::Runtime rt(2);
  auto cap = X11Capturer::create(rt.blocking_executor());
  ASSERT_TRUE(block_on(rt, cap->start({})));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_text(block_on(rt, cap->capture_frame())),
              "internal: X11 GetImage returned 4147200 bytes for a 1920x1080 frame; expected "
              "8294400 (non-32bpp visual not supported in V1)");
  }
}

TEST(X11Capture, LostServer) {
  test::XvfbServer server("320x200x24");
  ScopedEnv env("DISPLAY", server.display());
  runtime::Runtime rt(2);
  auto cap = X11Capturer::create(rt.blocking_executor());
  ASSERT_TRUE(block_on(rt, cap->start({})));
  ASSERT_TRUE(block_on(rt, cap->capture_frame()));
  server.kill();
  // The first grab learns of the loss while waiting for the reply; the connection is then
  // known to be broken before any request goes out.
  EXPECT_EQ(error_text(block_on(rt, cap->capture_frame())),
            "internal: X11 GetImage reply failed: socket, pipe or other stream error");
  // The second grab fails while sending the request, not while waiting for the reply.
  EXPECT_EQ(error_text(block_on(rt, cap->capture_frame())),
            "internal: X11 GetImage request failed: socket, pipe or other stream error");
}

}  // namespace
}  // namespace quorin_agent::capture

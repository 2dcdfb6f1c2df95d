// The two ways the X11 capturer grabs (MIT-SHM into a shared segment, and core GetImage when the
// shared segment cannot be used) give the same frames and the same failures, follow the screen's
// size, and reuse their buffers from frame to frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixtures/captured_log.h"
#include "fixtures/create_injector.h"
#include "fixtures/screen_resize.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "media/capture/x11.h"
#include "media/x11/x11_image.h"
#include "support/test_support.h"

namespace quorin_agent::media::capture {
namespace {

using test::block_on;
using test::CapturedLog;
using test::ScopedEnv;

constexpr const char* kViaShm = "X11 capture via MIT-SHM";
constexpr const char* kViaGetImage = "X11 capture via core GetImage";
constexpr const char* kSegmentAttached = "X11 shared-memory segment attached";

enum class Way { Default, NoShm };

std::string way_name(Way way) { return way == Way::Default ? "default" : "QUORIN_X11_NO_SHM=1"; }

// The switch for one capturer, from its creation through its start.
std::optional<std::string> no_shm_value(Way way) {
  return way == Way::NoShm ? std::optional<std::string>("1") : std::nullopt;
}

std::string error_text(const Result<CapturedFrame>& r) {
  return r ? std::string("(success)") : r.error().display();
}

std::size_t lines_with(std::string_view text) {
  return CapturedLog::instance().matching(text).size();
}

// Random B, G, R, X pixels over the whole root window of `width` x `height` (the screen's
// current size, which may differ from the one it started with).
std::vector<std::uint8_t> paint_random(test::XClient& x, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t seed) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  std::mt19937 rng(seed);
  for (auto& b : pixels) b = static_cast<std::uint8_t>(rng());
  xcb_connection_t* c = x.connection();
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, x.screen().root, 0, nullptr);
  constexpr std::uint32_t kRows = 16;
  for (std::uint32_t y = 0; y < height; y += kRows) {
    const std::uint32_t rows = std::min(kRows, height - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.screen().root, gc,
                  static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), 0,
                  static_cast<std::int16_t>(y), 0, x.screen().root_depth, width * rows * 4,
                  pixels.data() + std::size_t{y} * width * 4);
  }
  xcb_free_gc(c, gc);
  x.sync();
  return pixels;
}

// Pixels whose colour differs from `painted`, and pixels that are not opaque.
std::pair<std::size_t, std::size_t> mismatches(const CapturedFrame& frame,
                                               const std::vector<std::uint8_t>& painted) {
  std::size_t colour = 0, alpha = 0;
  const std::uint8_t* got = frame.data.data();
  for (std::size_t i = 0; i + 3 < painted.size() && i + 3 < frame.data.size(); i += 4) {
    colour += got[i] != painted[i] || got[i + 1] != painted[i + 1] || got[i + 2] != painted[i + 2];
    alpha += got[i + 3] != 255;
  }
  return {colour, alpha};
}

void expect_frame(const Result<CapturedFrame>& frame, std::uint32_t width, std::uint32_t height,
                  const std::vector<std::uint8_t>& painted, const std::string& what) {
  ASSERT_TRUE(frame) << what << ": " << error_text(frame);
  EXPECT_EQ(frame->width, width) << what;
  EXPECT_EQ(frame->height, height) << what;
  EXPECT_EQ(frame->stride, width * 4) << what;
  ASSERT_EQ(frame->data.size(), std::size_t{width} * height * 4) << what;
  EXPECT_EQ(mismatches(*frame, painted), std::make_pair(std::size_t{0}, std::size_t{0})) << what;
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

class X11CapturePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
    CapturedLog::instance().clear();
  }
  runtime::Runtime rt_{2};
};

TEST_F(X11CapturePathsTest, BothWaysGiveTheSameFramesAndSayWhichWayOnce) {
  test::XClient x;
  const std::uint32_t w = x.screen().width_in_pixels, h = x.screen().height_in_pixels;
  const auto painted = paint_random(x, w, h, 5);
  std::vector<CapturedFrame> frames;
  for (Way way : {Way::Default, Way::NoShm}) {
    ScopedEnv env("QUORIN_X11_NO_SHM", no_shm_value(way));
    auto cap = X11Capturer::create(rt_.blocking_executor());
    ASSERT_TRUE(block_on(rt_, cap->start({})));
    for (int i = 0; i < 3; ++i) {
      auto frame = block_on(rt_, cap->capture_frame());
      expect_frame(frame, w, h, painted, way_name(way));
      if (!frame) return;
      if (i == 0) frames.push_back(*frame);
    }
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::memcmp(frames[0].data.data(), frames[1].data.data(), frames[0].data.size()), 0);
  // Once per connection, not per frame.
  EXPECT_EQ(lines_with(kViaShm), 1u);
  const auto via_get_image = CapturedLog::instance().matching(kViaGetImage);
  ASSERT_EQ(via_get_image.size(), 1u);
  EXPECT_NE(via_get_image[0].find("INFO"), std::string::npos) << via_get_image[0];
  EXPECT_NE(via_get_image[0].find(R"(reason="QUORIN_X11_NO_SHM=1")"), std::string::npos)
      << via_get_image[0];
}

// Screens whose height is no whole number of bands, whose rows are no whole number of 16-byte
// stores, and one large enough to be written around the cache: the same frames either way.
TEST_F(X11CapturePathsTest, EveryScreenShapeGivesTheSameFramesEitherWay) {
  struct Case {
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {1, 1},
      {333, media::x11::kBandRows + 1},
      {640, 2 * media::x11::kBandRows},
      {1279, 3 * media::x11::kBandRows - 1},
      {3840, 2160},  // above the streaming size
  };
  for (const Case& c : cases) {
    const std::string geometry = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(geometry);
    test::XvfbServer server(geometry + "x24");
    ScopedEnv display("DISPLAY", server.display());
    test::XClient x;
    const auto painted = paint_random(x, c.width, c.height, c.width);
    for (Way way : {Way::Default, Way::NoShm}) {
      ScopedEnv env("QUORIN_X11_NO_SHM", no_shm_value(way));
      auto cap = X11Capturer::create(rt_.blocking_executor());
      ASSERT_TRUE(block_on(rt_, cap->start({})));
      expect_frame(block_on(rt_, cap->capture_frame()), c.width, c.height, painted, way_name(way));
    }
  }
  // Each shared-memory grab took its way, not the fallback.
  EXPECT_EQ(lines_with(kViaShm), std::size(cases));
}

// Pixels of another size are refused with the length one request for the whole screen reports,
// though the screen is asked for band by band (the second screen's last band is not full), and
// alike through core GetImage; every grab again, not only the first.
TEST_F(X11CapturePathsTest, ASixteenBitScreenIsRefusedWithItsLengthEitherWay) {
  struct Case {
    const char* geometry;
    const char* error;
  };
  const Case cases[] = {
      {"1920x1080x16",
       "internal: X11 GetImage returned 4147200 bytes for a 1920x1080 frame; expected 8294400 "
       "(non-32bpp visual not supported in V1)"},
      {"640x300x16",
       "internal: X11 GetImage returned 384000 bytes for a 640x300 frame; expected 768000 "
       "(non-32bpp visual not supported in V1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geometry);
    test::XvfbServer server(c.geometry);
    ScopedEnv display("DISPLAY", server.display());
    for (Way way : {Way::Default, Way::NoShm}) {
      SCOPED_TRACE(way_name(way));
      ScopedEnv env("QUORIN_X11_NO_SHM", no_shm_value(way));
      auto cap = X11Capturer::create(rt_.blocking_executor());
      ASSERT_TRUE(block_on(rt_, cap->start({})));
      for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(error_text(block_on(rt_, cap->capture_frame())), c.error);
      }
    }
  }
}

TEST_F(X11CapturePathsTest, AServerWithoutSharedMemoryIsGrabbedWithGetImage) {
  test::XvfbServer server("320x240x24", {"-extension", "MIT-SHM"});
  ScopedEnv display("DISPLAY", server.display());
  test::XClient x;
  const auto painted = paint_random(x, 320, 240, 6);
  auto cap = X11Capturer::create(rt_.blocking_executor());
  ASSERT_TRUE(block_on(rt_, cap->start({})));
  expect_frame(block_on(rt_, cap->capture_frame()), 320, 240, painted, "no MIT-SHM");
  EXPECT_EQ(lines_with(kViaShm), 0u);
  const auto via_get_image = CapturedLog::instance().matching(kViaGetImage);
  ASSERT_EQ(via_get_image.size(), 1u);
  EXPECT_NE(via_get_image[0].find(R"(reason="the X server offers no MIT-SHM")"), std::string::npos)
      << via_get_image[0];
}

// A screen made smaller and then larger again (within the size Xvfb started with) is grabbed at
// its new size at once; the shared segment is made anew for each size.
TEST_F(X11CapturePathsTest, SizeChangesAreFollowedAtTheNextGrab) {
  for (Way way : {Way::Default, Way::NoShm}) {
    SCOPED_TRACE(way_name(way));
    CapturedLog::instance().clear();
    test::XvfbServer server("640x480x24");
    ScopedEnv display("DISPLAY", server.display());
    ScopedEnv env("QUORIN_X11_NO_SHM", no_shm_value(way));
    test::XClient x;
    auto cap = X11Capturer::create(rt_.blocking_executor());
    ASSERT_TRUE(block_on(rt_, cap->start({})));
    auto painted = paint_random(x, 640, 480, 7);
    expect_frame(block_on(rt_, cap->capture_frame()), 640, 480, painted, "before");

    test::resize_screen(320, 200);
    painted = paint_random(x, 320, 200, 8);
    expect_frame(block_on(rt_, cap->capture_frame()), 320, 200, painted, "smaller");
    expect_frame(block_on(rt_, cap->capture_frame()), 320, 200, painted, "smaller, again");

    test::resize_screen(640, 480);
    painted = paint_random(x, 640, 480, 9);
    expect_frame(block_on(rt_, cap->capture_frame()), 640, 480, painted, "larger");

    EXPECT_EQ(lines_with("X11 screen size changed"), 2u);
    EXPECT_EQ(lines_with(kSegmentAttached), way == Way::Default ? 3u : 0u);
  }
}

TEST_F(X11CapturePathsTest, ALostServerFailsWithTheSameTextsEitherWay) {
  for (Way way : {Way::Default, Way::NoShm}) {
    SCOPED_TRACE(way_name(way));
    test::XvfbServer server("320x200x24");
    ScopedEnv display("DISPLAY", server.display());
    ScopedEnv env("QUORIN_X11_NO_SHM", no_shm_value(way));
    auto cap = X11Capturer::create(rt_.blocking_executor());
    ASSERT_TRUE(block_on(rt_, cap->start({})));
    ASSERT_TRUE(block_on(rt_, cap->capture_frame()));
    server.kill();
    // The first grab learns of the loss while waiting for the reply; the connection is then
    // known to be broken before any request goes out.
    EXPECT_EQ(error_text(block_on(rt_, cap->capture_frame())),
              "internal: X11 GetImage reply failed: socket, pipe or other stream error");
    EXPECT_EQ(error_text(block_on(rt_, cap->capture_frame())),
              "internal: X11 GetImage request failed: socket, pipe or other stream error");
  }
}

// A frame stays as it was while later ones are grabbed, either way.
TEST_F(X11CapturePathsTest, FramesOutliveLaterGrabs) {
  test::XClient x;
  const std::uint32_t w = x.screen().width_in_pixels, h = x.screen().height_in_pixels;
  for (Way way : {Way::Default, Way::NoShm}) {
    SCOPED_TRACE(way_name(way));
    ScopedEnv env("QUORIN_X11_NO_SHM", no_shm_value(way));
    auto cap = X11Capturer::create(rt_.blocking_executor());
    ASSERT_TRUE(block_on(rt_, cap->start({})));
    std::vector<std::vector<std::uint8_t>> pictures;
    std::vector<Result<CapturedFrame>> frames;
    for (std::uint32_t i = 0; i < 4; ++i) {
      pictures.push_back(paint_random(x, w, h, 20 + i));
      frames.push_back(block_on(rt_, cap->capture_frame()));
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      expect_frame(frames[i], w, h, pictures[i], "frame " + std::to_string(i));
    }
  }
}

// Each thread the runtime and the X11 lanes start carries a name a profiler can show.
TEST_F(X11CapturePathsTest, ThreadsAreNamed) {
  runtime::Runtime rt(3, 2);
  auto cap = X11Capturer::create(rt.blocking_executor());
  ASSERT_TRUE(block_on(rt, cap->capture_frame()));
  auto injector = test::create_injector(rt, 1280, 800);
  ASSERT_TRUE(injector) << injector.error().display();
  const auto names = thread_names();
  for (const char* name : {"rt-worker-0", "rt-worker-1", "rt-worker-2", "rt-blocking-0",
                           "rt-blocking-1", "x11-capture", "x11-input"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

}  // namespace
}  // namespace quorin_agent::media::capture

// One screen grab per frame, the two ways the X11 capturer can take it (MIT-SHM into a kept
// segment, core GetImage), beside a memcpy of a frame of the same size (what a grab cannot beat),
// at 720p, 1080p, 1440p and 4K on private Xvfb screens showing a desktop-like picture. The three
// are measured interleaved, round after round, so a busy machine weighs on all of them alike;
// the medians and their ratios are printed. A grab is timed as the capture loop sees it: from
// the call to capture_frame to the frame in hand, hop to the capturer's thread included.
// Not a test: it prints its figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/captured_log.h"
#include "fixtures/test_images.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "media/capture/x11.h"
#include "support/test_support.h"

namespace {

using namespace quorin_agent;
using Clock = std::chrono::steady_clock;

struct Size {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  int rounds;
};

constexpr Size kSizes[] = {{"720p", 1280, 720, 200},
                           {"1080p", 1920, 1080, 150},
                           {"1440p", 2560, 1440, 80},
                           {"4K", 3840, 2160, 40}};

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A capturer made and started with QUORIN_X11_NO_SHM set as given.
std::unique_ptr<media::capture::ScreenCapturer> started_capturer(runtime::Runtime& rt,
                                                                 bool no_shm) {
  test::ScopedEnv env("QUORIN_X11_NO_SHM", no_shm ? std::optional<std::string>("1") : std::nullopt);
  auto capturer = media::capture::X11Capturer::create(rt.executor());
  if (auto started = test::block_on(rt, capturer->start({})); !started) {
    std::fprintf(stderr, "capturer start failed: %s\n", started.error().display().c_str());
    std::exit(1);
  }
  return capturer;
}

bool grab(runtime::Runtime& rt, media::capture::ScreenCapturer& capturer) {
  auto frame = test::block_on(rt, capturer.capture_frame());
  if (!frame) std::fprintf(stderr, "grab failed: %s\n", frame.error().display().c_str());
  return frame.has_value();
}

}  // namespace

int main() {
  auto& log = test::CapturedLog::instance();  // to tell which way each capturer took
  runtime::Runtime rt(2);
  std::printf("%-6s %12s %12s %12s %14s %14s\n", "screen", "MIT-SHM ms", "GetImage ms", "memcpy ms",
              "SHM/memcpy", "GetImage/SHM");
  for (const Size& size : kSizes) {
    test::XvfbServer server(std::to_string(size.width) + "x" + std::to_string(size.height) + "x24");
    test::ScopedEnv display("DISPLAY", server.display());
    {
      test::XClient x;
      x.paint_root(test::desktop_like_bgra(size.width, size.height, 0));
    }
    log.clear();
    auto shm = started_capturer(rt, false);
    auto get_image = started_capturer(rt, true);
    const std::size_t bytes = std::size_t{size.width} * size.height * 4;
    std::vector<std::uint8_t> from(bytes, 1), to(bytes, 0);
    // Connects, segments and buffers are set up by the first grabs.
    for (int i = 0; i < 3; ++i) {
      if (!grab(rt, *shm) || !grab(rt, *get_image)) return 1;
    }
    const bool shm_used = !log.matching("X11 capture via MIT-SHM").empty();
    std::vector<double> t_shm, t_get_image, t_memcpy;
    for (int r = 0; r < size.rounds; ++r) {
      bool ok = true;
      t_shm.push_back(time_ms([&] { ok = grab(rt, *shm) && ok; }));
      t_get_image.push_back(time_ms([&] { ok = grab(rt, *get_image) && ok; }));
      t_memcpy.push_back(time_ms([&] {
        std::memcpy(to.data(), from.data(), bytes);
        asm volatile("" : : "r"(to.data()) : "memory");
      }));
      if (!ok) return 1;
    }
    const double s = median_ms(t_shm), g = median_ms(t_get_image), m = median_ms(t_memcpy);
    std::printf("%-6s %12.3f %12.3f %12.3f %14.2f %14.1f%s\n", size.name, s, g, m, s / m, g / s,
                shm_used ? "" : "  (MIT-SHM not used: both columns are GetImage)");
  }
  return 0;
}

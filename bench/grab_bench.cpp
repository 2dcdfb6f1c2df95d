// One screen grab per frame, the two ways the X11 capturer can take it (MIT-SHM into a kept
// segment, core GetImage), beside a memcpy of a frame of the same size (what a grab cannot beat),
// at 720p, 1080p, 1440p and 4K on private Xvfb screens showing a desktop-like picture. Each way
// is timed on two screens:
//   repainted  just before the grab, the next frame of the light desktop scene (desktop_scene.h)
//              is drawn and painted over the whole screen, neither timed, as the desktop's
//              applications draw between two frames: the grab finds the caches as that work
//              left them;
//   unchanged  the screen as the previous grab left it, nothing in between (the only figure
//              this benchmark used to give): every grab reads warm caches, which flatters it.
// The five are measured interleaved, round after round, so a busy machine weighs on all of them
// alike; the medians and their ratios are printed. A grab is timed as the capture loop sees it:
// from the call to capture_frame to the frame in hand, hop to the capturer's thread included.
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

#include "desktop_scene.h"
#include "fixtures/captured_log.h"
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

Result<media::capture::CapturedFrame> grab_frame(runtime::Runtime& rt,
                                                 media::capture::ScreenCapturer& capturer) {
  auto frame = test::block_on(rt, capturer.capture_frame());
  if (!frame) std::fprintf(stderr, "grab failed: %s\n", frame.error().display().c_str());
  return frame;
}

bool grab(runtime::Runtime& rt, media::capture::ScreenCapturer& capturer) {
  return grab_frame(rt, capturer).has_value();
}

// Whether a grab shows `painted` (the padding byte of each pixel aside).
bool shows(const media::capture::CapturedFrame& frame, const std::vector<std::uint8_t>& painted) {
  if (std::size_t{frame.stride} * frame.height > frame.data.size() ||
      std::size_t{frame.width} * frame.height * 4 != painted.size()) {
    return false;
  }
  for (std::size_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* got = frame.data.data() + y * frame.stride;
    const std::uint8_t* want = painted.data() + y * frame.width * 4;
    for (std::size_t i = 0; i < std::size_t{frame.width} * 4; ++i) {
      if (i % 4 != 3 && got[i] != want[i]) return false;
    }
  }
  return true;
}

constexpr const char* kColumns = "    MIT-SHM    GetImage  SHM/memcpy  GetImage/SHM";

// One screen's medians under kColumns.
void print_way(double shm, double get_image, double memcpy) {
  std::printf(" %10.3f %11.3f %11.2f %13.2f |", shm, get_image, shm / memcpy, get_image / shm);
}

}  // namespace

int main() {
  auto& log = test::CapturedLog::instance();  // to tell which way each capturer took
  runtime::Runtime rt(2);
  std::printf(
      "one grab per frame, median ms; repainted: a desktop frame drawn and painted over the "
      "whole screen before\neach grab (neither timed), as applications draw between frames; "
      "unchanged: the screen as the last\ngrab left it, nothing in between (warm caches)\n");
  std::printf("%-6s %9s | %-48s | %-48s | %s\n", "", "", "repainted screen",
              "unchanged screen (the earlier figure)", "repainted / unchanged");
  std::printf("%-6s %9s |%s |%s | %8s %9s\n", "screen", "memcpy", kColumns, kColumns, "MIT-SHM",
              "GetImage");
  for (const Size& size : kSizes) {
    test::XvfbServer server(std::to_string(size.width) + "x" + std::to_string(size.height) + "x24");
    test::ScopedEnv display("DISPLAY", server.display());
    test::XClient x;
    const bench::DesktopScene scene(size.width, size.height);
    std::vector<std::uint8_t> picture(std::size_t{size.width} * size.height * 4);
    std::uint32_t painted = 0;
    // paint_root returns once the server has painted.
    auto repaint = [&] {
      scene.render(painted++, picture);
      x.paint_root(picture);
    };
    repaint();
    log.clear();
    auto shm = started_capturer(rt, false);
    auto get_image = started_capturer(rt, true);
    const std::size_t bytes = std::size_t{size.width} * size.height * 4;
    std::vector<std::uint8_t> from(bytes, 1), to(bytes, 0);
    // Connects, segments and buffers are set up by the first grabs, which must show the picture
    // painted just before.
    for (int i = 0; i < 3; ++i) {
      for (auto* capturer : {shm.get(), get_image.get()}) {
        repaint();
        auto frame = grab_frame(rt, *capturer);
        if (!frame) return 1;
        if (!shows(*frame, picture)) {
          std::fprintf(stderr, "%s: a grab did not show the picture painted before it\n",
                       size.name);
          return 1;
        }
      }
    }
    const bool shm_used = !log.matching("X11 capture via MIT-SHM").empty();
    std::vector<double> shm_repainted, get_image_repainted, shm_unchanged, get_image_unchanged,
        t_memcpy;
    for (int r = 0; r < size.rounds; ++r) {
      bool ok = true;
      repaint();
      shm_repainted.push_back(time_ms([&] { ok = grab(rt, *shm) && ok; }));
      repaint();
      get_image_repainted.push_back(time_ms([&] { ok = grab(rt, *get_image) && ok; }));
      // The screen was just read whole by the GetImage grab, then by the MIT-SHM one.
      shm_unchanged.push_back(time_ms([&] { ok = grab(rt, *shm) && ok; }));
      get_image_unchanged.push_back(time_ms([&] { ok = grab(rt, *get_image) && ok; }));
      t_memcpy.push_back(time_ms([&] {
        std::memcpy(to.data(), from.data(), bytes);
        asm volatile("" : : "r"(to.data()) : "memory");
      }));
      if (!ok) return 1;
    }
    const double m = median_ms(t_memcpy);
    const double s_new = median_ms(shm_repainted), g_new = median_ms(get_image_repainted);
    const double s_old = median_ms(shm_unchanged), g_old = median_ms(get_image_unchanged);
    std::printf("%-6s %9.3f |", size.name, m);
    print_way(s_new, g_new, m);
    print_way(s_old, g_old, m);
    std::printf(" %8.2f %9.2f%s\n", s_new / s_old, g_new / g_old,
                shm_used ? "" : "  (MIT-SHM not used: both columns are GetImage)");
  }
  return 0;
}

// How long a change of the screen takes to reach the viewer's decoded picture, early and late in
// a two-minute session at 60 frames a second, beside what waits in the agent's send queue; once
// on an idle screen and once on a screen that scrolls all the while.
//
// A private 1920 x 1080 X server, the real capture loop, encoder and peer, and an in-process
// viewer on 127.0.0.1 (tests/fixtures/loop_stream.h). Twice a second a square of the screen
// changes between two grey levels; the delay runs from the moment the X server has painted it to
// the moment the viewer decodes a picture that shows it. The screen around the square is
//   idle       a still desktop picture, painted once (the only session this benchmark used to
//              run): every frame but the square's changes is cheap to encode;
//   scrolling  a browser whose page, most of the screen, scrolls as a user skimming it would
//              (bench/desktop_scene.h), repainted 60 times a second by another thread of this
//              process, the square drawn into each frame.
// Arguments name the sessions to run (both when none). Not a test: it prints its figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_scene.h"
#include "fixtures/loop_stream.h"
#include "fixtures/test_images.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "scene_painter.h"
#include "support/test_support.h"

namespace {

using namespace quorin_agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSession = 120s;
constexpr auto kPhase = 20s;  // "early" is the first, "late" the last this long
constexpr auto kEvery = 500ms;
constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 60;
constexpr std::int16_t kX = 64, kY = 64;
constexpr std::uint16_t kSide = 128;
constexpr std::uint8_t kGreys[2] = {48, 208};

// The mean luma of the marker square of a decoded picture.
double marker_luma(const test::DecodedPicture& picture) {
  double sum = 0;
  for (std::uint32_t y = kY + 16; y < kY + kSide - 16u; ++y) {
    for (std::uint32_t x = kX + 16; x < kX + kSide - 16u; ++x)
      sum += picture.y[y * picture.width + x];
  }
  const double n = (kSide - 32.0) * (kSide - 32.0);
  return sum / n;
}

// BT.601 limited range, as the encoder converts.
double luma_of_grey(std::uint8_t grey) { return 16.0 + 219.0 * grey / 255.0; }

struct Sample {
  Clock::duration since_start;
  double delay_ms;        // negative: the change never showed within the limit
  std::uint32_t waiting;  // frames in the send queue right after the change was painted
  std::ptrdiff_t behind;  // frames written and not yet received by the viewer
};

// Prints a phase's figures; its median delay.
double report(const char* phase, const std::vector<Sample>& samples) {
  std::vector<double> delays;
  std::uint32_t most_waiting = 0;
  double waiting_sum = 0;
  std::ptrdiff_t most_behind = 0;
  std::size_t lost = 0;
  for (const auto& s : samples) {
    if (s.delay_ms < 0) {
      ++lost;
    } else {
      delays.push_back(s.delay_ms);
    }
    most_waiting = std::max(most_waiting, s.waiting);
    waiting_sum += s.waiting;
    most_behind = std::max(most_behind, s.behind);
  }
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) {
    return delays.empty() ? 0.0
                          : delays[std::min(delays.size() - 1, std::size_t(q * delays.size()))];
  };
  std::printf(
      "%-6s %4zu changes  delay ms: median %6.1f  p90 %6.1f  max %6.1f  (%zu never shown)"
      "  |  send queue: mean %.2f, max %u frames  |  viewer behind: max %td frames\n",
      phase, samples.size(), at(0.5), at(0.9), delays.empty() ? 0.0 : delays.back(), lost,
      samples.empty() ? 0.0 : waiting_sum / samples.size(), most_waiting, most_behind);
  return at(0.5);
}

struct Medians {
  double early = 0, late = 0;
};

// One session: the marker changes every kEvery through `change`, which returns the moment the X
// server had painted the change. Prints the figures.
std::optional<Medians> run_session(const char* name,
                                   const std::function<Clock::time_point(std::uint8_t)>& change) {
  test::LoopStreamOptions options;
  options.fps = kFps;
  options.bitrate_kbps = 8000;
  options.viewer.request_key_frame_on_loss = true;
  test::LoopStream stream(options);
  if (!stream.viewer().wait_decoded(1, 30s)) {
    std::fprintf(stderr, "%s: no picture reached the viewer\n", name);
    return std::nullopt;
  }

  // Counted from here: frames written while the connection came up never reach the viewer.
  std::this_thread::sleep_for(1s);
  const auto written_at_start = static_cast<std::ptrdiff_t>(stream.frames_written());
  const auto received_at_start = static_cast<std::ptrdiff_t>(stream.viewer().frames_received());

  std::vector<Sample> samples;
  const auto start = Clock::now();
  for (int i = 0; Clock::now() - start < kSession; ++i) {
    const std::uint8_t grey = kGreys[i % 2];
    const double expected = luma_of_grey(grey);
    const auto painted = change(grey);
    const auto waiting = stream.peer().send_stats().frames_waiting;
    const auto shown = stream.viewer().wait_picture(
        [&](const test::DecodedPicture& p) {
          return p.width >= kX + kSide && std::abs(marker_luma(p) - expected) < 12.0;
        },
        3s);
    const auto received =
        static_cast<std::ptrdiff_t>(stream.viewer().frames_received()) - received_at_start;
    const auto behind =
        static_cast<std::ptrdiff_t>(stream.frames_written()) - written_at_start - received;
    samples.push_back(
        {painted - start,
         shown ? std::chrono::duration<double, std::milli>(*shown - painted).count() : -1.0,
         waiting, behind});
    std::this_thread::sleep_until(painted + kEvery);
  }
  // The frame rate the viewer got while measured: the encoder sends nothing for a frame it skips.
  const double measured_s = std::chrono::duration<double>(Clock::now() - start).count();
  const auto received_while_measured =
      static_cast<std::ptrdiff_t>(stream.viewer().frames_received()) - received_at_start;
  stream.stop();

  std::vector<Sample> early, late;
  for (const auto& s : samples) {
    if (s.since_start < kPhase) early.push_back(s);
    if (s.since_start >= kSession - kPhase) late.push_back(s);
  }
  std::printf("%s: screen change to decoded picture, %ux%u at %u fps, %lld s session\n", name,
              kWidth, kHeight, kFps, static_cast<long long>(kSession.count()));
  Medians medians;
  medians.early = report("early", early);
  medians.late = report("late", late);
  const auto sent = stream.peer().send_stats();
  std::printf(
      "frames: %zu written, %zu received by the viewer (%.1f a second while measured), %llu sent, "
      "%llu discarded\n",
      stream.frames_written(), stream.viewer().frames_received(),
      static_cast<double>(received_while_measured) / measured_s,
      static_cast<unsigned long long>(sent.frames_sent),
      static_cast<unsigned long long>(sent.frames_discarded));
  return medians;
}

// The sessions named (both when none); the exit status.
int run(const std::set<std::string>& sessions) {
  const auto chosen = [&](const char* name) { return sessions.empty() || sessions.count(name); };

  test::XvfbServer server(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  test::ScopedEnv display("DISPLAY", server.display());
  test::XClient x;
  std::optional<Medians> idle, scrolling;
  if (chosen("idle")) {
    x.paint_root(test::desktop_like_bgra(kWidth, kHeight, 2));
    idle = run_session("idle screen (the earlier figure)", [&](std::uint8_t grey) {
      x.fill_root(kX, kY, kSide, kSide, grey * 0x010101u);  // returns once painted
      return Clock::now();
    });
    if (!idle) return 1;
  }
  if (chosen("scrolling")) {
    std::printf("%s", idle ? "\n" : "");
    const bench::DesktopScene scene(kWidth, kHeight, bench::DesktopScene::Kind::scrolling, kFps);
    bench::ScenePainter painter(scene, kFps, {kX, kY, kSide}, kGreys[1]);
    const auto painting_from = Clock::now();
    scrolling =
        run_session("scrolling screen", [&](std::uint8_t grey) { return painter.show(grey); });
    if (!scrolling) return 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - painting_from).count();
    std::printf(
        "screen: the page scrolled %u px a second, repainted %.1f times a second (asked "
        "for %u)\n",
        bench::DesktopScene::kScrollPerSecond,
        static_cast<double>(painter.frames_painted()) / seconds, kFps);
  }
  if (idle && scrolling && idle->early > 0 && idle->late > 0) {
    std::printf("\nmedian delay, scrolling / idle: early %.2f, late %.2f\n",
                scrolling->early / idle->early, scrolling->late / idle->late);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> sessions;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg != "idle" && arg != "scrolling") {
      std::fprintf(stderr, "usage: stream_delay [idle] [scrolling]\n");
      return 2;
    }
    sessions.insert(arg);
  }
  try {
    return run(sessions);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream_delay: %s\n", e.what());
    return 1;
  }
}

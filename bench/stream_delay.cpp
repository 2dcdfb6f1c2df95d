// How long a change of the screen takes to reach the viewer's decoded picture, early and late in
// a two-minute session at 60 frames a second, beside what waits in the agent's send queue.
//
// A private 1920 x 1080 X server, the real capture loop, encoder and peer, and an in-process
// viewer on 127.0.0.1 (tests/fixtures/loop_stream.h). Twice a second a square of the screen
// changes between two grey levels; the delay runs from the moment the X server has painted it to
// the moment the viewer decodes a picture that shows it. Not a test: it prints its figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>
#include <vector>

#include "fixtures/loop_stream.h"
#include "fixtures/test_images.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "support/test_support.h"

namespace {

using namespace quorin_agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSession = 120s;
constexpr auto kPhase = 20s;  // "early" is the first, "late" the last this long
constexpr auto kEvery = 500ms;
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

void report(const char* phase, const std::vector<Sample>& samples) {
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
}

}  // namespace

int main() {
  test::XvfbServer server("1920x1080x24");
  test::ScopedEnv display("DISPLAY", server.display());
  test::XClient x;
  x.paint_root(test::desktop_like_bgra(1920, 1080, 2));

  test::LoopStreamOptions options;
  options.fps = 60;
  options.bitrate_kbps = 8000;
  options.viewer.request_key_frame_on_loss = true;
  test::LoopStream stream(options);
  if (!stream.viewer().wait_decoded(1, 30s)) {
    std::fprintf(stderr, "no picture reached the viewer\n");
    return 1;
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
    x.fill_root(kX, kY, kSide, kSide, grey * 0x010101u);
    const auto painted = Clock::now();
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
  stream.stop();

  std::vector<Sample> early, late;
  for (const auto& s : samples) {
    if (s.since_start < kPhase) early.push_back(s);
    if (s.since_start >= kSession - kPhase) late.push_back(s);
  }
  std::printf("screen change to decoded picture, 1920x1080 at 60 fps, %lld s session\n",
              static_cast<long long>(kSession.count()));
  report("early", early);
  report("late", late);
  const auto sent = stream.peer().send_stats();
  std::printf("frames: %zu written, %zu received by the viewer, %llu sent, %llu discarded\n",
              stream.frames_written(), stream.viewer().frames_received(),
              static_cast<unsigned long long>(sent.frames_sent),
              static_cast<unsigned long long>(sent.frames_discarded));
  return 0;
}

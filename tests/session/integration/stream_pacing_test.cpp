// A stream runs for minutes without the viewer falling behind: over every few seconds of samples
// the viewer has at some point received all but a few of the frames the capture loop wrote.
// Counts, not times: a sender that stamps frames ahead of the clock builds a backlog that grows by
// the frame every few dozen ticks, which these counts see within a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "fixtures/loop_stream.h"
#include "fixtures/session_harness.h"
#include "fixtures/test_images.h"
#include "fixtures/x_client.h"

namespace quorin_agent::session {
namespace {

using namespace std::chrono_literals;

constexpr std::ptrdiff_t kMaxFramesBehind = 5;
constexpr auto kRunFor = 62s;
constexpr auto kSampleEvery = 250ms;
// A backlog stays once built, while a busy machine's stall of the sender or the viewer lifts a
// sample or two and is gone by the next: what counts is the least the viewer is behind over this
// many samples in a row (5 s).
constexpr std::size_t kStretch = 20;

// The most the viewer was behind at best over `kStretch` samples in a row.
std::ptrdiff_t worst_stretch(const std::vector<std::ptrdiff_t>& behind) {
  std::ptrdiff_t worst = 0;
  for (std::size_t first = 0; first + kStretch <= behind.size(); ++first) {
    const auto stretch = behind.begin() + static_cast<std::ptrdiff_t>(first);
    worst = std::max(worst, *std::min_element(stretch, stretch + kStretch));
  }
  return worst;
}

class StreamPacingTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(StreamPacingTest, TheViewerNeverFallsMoreThanAFewFramesBehind) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  const std::uint32_t fps = GetParam();
  {
    test::XClient x;
    x.paint_root(
        test::desktop_like_bgra(x.screen().width_in_pixels, x.screen().height_in_pixels, 3));
    x.sync();
  }
  test::LoopStreamOptions options;
  options.fps = fps;
  options.viewer.request_key_frame_on_loss = true;
  test::LoopStream stream(options);
  ASSERT_TRUE(stream.viewer().wait_decoded(1, 30s)) << "no picture reached the viewer";

  // Counting starts once the stream runs: frames written while the connection came up may never
  // have reached the viewer.
  std::this_thread::sleep_for(1s);
  const auto written_at_start = static_cast<std::ptrdiff_t>(stream.frames_written());
  const auto received_at_start = static_cast<std::ptrdiff_t>(stream.viewer().frames_received());
  const auto discarded_at_start =
      static_cast<std::ptrdiff_t>(stream.peer().send_stats().frames_discarded);
  // Frames the peer dropped on purpose (a backlog after a stall) never reach the viewer and are
  // not behind it: only frames on their way are.
  auto discarded = [&] {
    return static_cast<std::ptrdiff_t>(stream.peer().send_stats().frames_discarded) -
           discarded_at_start;
  };

  std::vector<std::ptrdiff_t> behind;
  const auto end = std::chrono::steady_clock::now() + kRunFor;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kSampleEvery);
    // Received first: a frame written after this read cannot make the viewer look ahead.
    const auto received =
        static_cast<std::ptrdiff_t>(stream.viewer().frames_received()) - received_at_start;
    const auto written = static_cast<std::ptrdiff_t>(stream.frames_written()) - written_at_start;
    behind.push_back(written - discarded() - received);
  }
  const auto written = static_cast<std::ptrdiff_t>(stream.frames_written()) - written_at_start;
  const auto sent = stream.peer().send_stats();
  ASSERT_GE(behind.size(), kStretch);
  EXPECT_LE(worst_stretch(behind), kMaxFramesBehind)
      << "over " << behind.size()
      << " samples (the most behind at one: " << *std::max_element(behind.begin(), behind.end())
      << "), " << written << " frames written; the peer sent " << sent.frames_sent << ", discarded "
      << sent.frames_discarded << ", holds " << sent.frames_waiting << "; the viewer decoded "
      << stream.viewer().decoded_count() << ", received " << stream.viewer().frames_received()
      << ", refused " << stream.viewer().decode_errors();
  // Dropping is for a stalled path, not the way frames go.
  EXPECT_LE(discarded(), written / 20);
#ifndef __SANITIZE_ADDRESS__
  // The loop really ran at about its rate (at least half of it, on a busy machine). Not under
  // AddressSanitizer, whose checks slow the colour conversion and the encoder's feeding well
  // below that on a small machine; the pacing above holds at whatever rate the loop runs.
  EXPECT_GT(written, static_cast<std::ptrdiff_t>(fps) * 30);
#endif
}

INSTANTIATE_TEST_SUITE_P(FrameRates, StreamPacingTest, ::testing::Values(30u, 60u),
                         [](const auto& info) { return std::to_string(info.param) + "fps"; });

}  // namespace
}  // namespace quorin_agent::session

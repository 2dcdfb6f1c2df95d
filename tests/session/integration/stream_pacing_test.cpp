// A stream runs for minutes without the viewer falling behind: at every sample point the viewer
// has received all but a few of the frames the capture loop wrote. Counts, not times: a sender
// that stamps frames ahead of the clock builds a backlog that grows by the frame every few dozen
// ticks, which these counts see within a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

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

  std::ptrdiff_t worst = 0;
  std::ptrdiff_t last = 0;
  std::size_t samples = 0;
  const auto end = std::chrono::steady_clock::now() + kRunFor;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kSampleEvery);
    // Received first: a frame written after this read cannot make the viewer look ahead.
    const auto received =
        static_cast<std::ptrdiff_t>(stream.viewer().frames_received()) - received_at_start;
    const auto written = static_cast<std::ptrdiff_t>(stream.frames_written()) - written_at_start;
    last = written - discarded() - received;
    worst = std::max(worst, last);
    ++samples;
  }
  const auto written = static_cast<std::ptrdiff_t>(stream.frames_written()) - written_at_start;
  const auto sent = stream.peer().send_stats();
  EXPECT_LE(worst, kMaxFramesBehind)
      << "over " << samples << " samples, " << written << " frames written; the peer sent "
      << sent.frames_sent << ", discarded " << sent.frames_discarded << ", holds "
      << sent.frames_waiting << "; the viewer decoded " << stream.viewer().decoded_count()
      << ", received " << stream.viewer().frames_received() << ", refused "
      << stream.viewer().decode_errors();
  EXPECT_LE(last, kMaxFramesBehind);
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

// Per-frame costs of the media path at 1920 x 1080: one screen grab, one colour conversion (beside
// libyuv's ARGBToI420 on the same image), one encode, and the three together. Ends with the
// ratios against the references measured in the same run.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/test_images.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "media/capture/x11.h"
#include "media/encoder/bgra_to_i420.h"
#include "media/encoder/openh264.h"
#include "support/test_support.h"

namespace {

using namespace quorin_agent;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::uint32_t kFrames = 8;  // distinct desktop pictures the benchmarks cycle through

const std::vector<std::vector<std::uint8_t>>& desktop_frames() {
  static const auto frames = [] {
    std::vector<std::vector<std::uint8_t>> f;
    for (std::uint32_t i = 0; i < kFrames; ++i)
      f.push_back(test::desktop_like_bgra(kWidth, kHeight, i));
    return f;
  }();
  return frames;
}

// A private 1920 x 1080 x 24 X server and a client that paints its screen.
struct Screen {
  test::XvfbServer server{"1920x1080x24"};
  test::ScopedEnv display{"DISPLAY", server.display()};
  test::XClient client;

  void paint(const std::vector<std::uint8_t>& bgra) { client.paint_root(bgra); }
};

Screen& screen() {
  static Screen s;
  return s;
}

runtime::Runtime& rt() {
  static runtime::Runtime r(2);
  return r;
}

void BM_Grab(benchmark::State& state) {
  screen().paint(desktop_frames()[0]);
  auto capturer = media::capture::X11Capturer::create(rt().blocking_executor());
  test::block_on(rt(), capturer->start({}));
  for (auto _ : state) {
    auto frame = test::block_on(rt(), capturer->capture_frame());
    if (!frame) state.SkipWithError(frame.error().display().c_str());
    benchmark::DoNotOptimize(frame);
  }
}

void BM_Convert(benchmark::State& state) {
  const auto& bgra = desktop_frames()[0];
  std::vector<std::uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  for (auto _ : state) {
    media::encoder::bgra_to_i420(bgra.data(), kWidth * 4, kWidth, kHeight, y.data(), u.data(),
                                 v.data());
    benchmark::ClobberMemory();
  }
}

void BM_ConvertLibyuv(benchmark::State& state) {
  const auto& bgra = desktop_frames()[0];
  std::vector<std::uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  for (auto _ : state) {
    libyuv::ARGBToI420(bgra.data(), kWidth * 4, y.data(), kWidth, u.data(), kWidth / 2, v.data(),
                       kWidth / 2, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
}

// Conversion and encoding of changing desktop frames, as the capture loop does them.
void BM_Encode(benchmark::State& state) {
  media::encoder::OpenH264Encoder encoder;
  encoder.configure_now(media::encoder::EncoderSettings{kWidth, kHeight, 30, 4000, 2});
  std::vector<media::capture::CapturedFrame> frames;
  for (const auto& f : desktop_frames()) {
    frames.push_back({media::capture::SharedBytes(f), 0, kWidth, kHeight, kWidth * 4});
  }
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto out = encoder.encode_now(frames[i++ % frames.size()], false);
    if (!out) state.SkipWithError(out.error().display().c_str());
    if (out && !out->empty()) bytes += out->front().data.size();
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

// Grab, convert and encode one frame of a screen that changes between frames.
void BM_GrabConvertEncode(benchmark::State& state) {
  auto capturer = media::capture::X11Capturer::create(rt().blocking_executor());
  test::block_on(rt(), capturer->start({}));
  media::encoder::OpenH264Encoder encoder;
  encoder.configure_now(media::encoder::EncoderSettings{kWidth, kHeight, 30, 4000, 2});
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    screen().paint(desktop_frames()[i++ % kFrames]);
    state.ResumeTiming();
    auto frame = test::block_on(rt(), capturer->capture_frame());
    if (!frame) {
      state.SkipWithError(frame.error().display().c_str());
      break;
    }
    auto out = encoder.encode_now(*frame, false);
    if (!out) state.SkipWithError(out.error().display().c_str());
  }
}

BENCHMARK(BM_Grab)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ConvertLibyuv)->Unit(benchmark::kMillisecond)->Repetitions(5);
// Process CPU time counts the encoder's own threads too: "one core" means under 33 ms of it.
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5);
BENCHMARK(BM_GrabConvertEncode)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(5);

// Keeps the medians of real and CPU time per benchmark for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real_ms = 0, cpu_ms = 0;
  };
  std::map<std::string, Times> medians;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") {
        medians[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  auto& m = collector.medians;
  std::printf("\nSummary (medians, %ux%u):\n", kWidth, kHeight);
  if (m.count("BM_Convert") && m.count("BM_ConvertLibyuv")) {
    std::printf("  conversion / libyuv ARGBToI420: %.2f (target <= 1.5)\n",
                m["BM_Convert"].real_ms / m["BM_ConvertLibyuv"].real_ms);
  }
  if (m.count("BM_GrabConvertEncode")) {
    const auto& t = m["BM_GrabConvertEncode"];
    std::printf(
        "  grab + convert + encode: %.2f ms real, %.2f ms CPU per frame; CPU / frame budget"
        " at 30 fps: %.2f (target < 1)\n",
        t.real_ms, t.cpu_ms, t.cpu_ms / (1000.0 / 30));
  }
  if (m.count("BM_Grab") && m.count("BM_Encode")) {
    std::printf("  grab %.2f ms, convert+encode %.2f ms real (%.2f ms CPU)\n", m["BM_Grab"].real_ms,
                m["BM_Encode"].real_ms, m["BM_Encode"].cpu_ms);
  }
  benchmark::Shutdown();
  return 0;
}

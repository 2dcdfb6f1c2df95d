// Per-frame costs of the media path, each as CPU time of the thread that does the work:
//   convert   BGRA to I420 beside libyuv's ARGBToI420, the two alternating on the same image;
//   encode    conversion and OpenH264 encoding of a few hundred generated desktop frames;
//   pipeline  grab (the X11 capturer, on its own thread) + conversion and encoding, per frame, on
//             private Xvfb screens of 720p, 1080p, 1440p and 4K, beside a memcpy of the frame,
//             for a light desktop scene and for one where most of the screen scrolls; frames the
//             encoder skips are counted apart from the encoded ones.
// Arguments name the parts to run (all when none) and the screen sizes (all when none). Prints
// ratios to the references measured in the same run; the machine may be shared, so compare ratios
// rather than absolute times.
#include <dirent.h>
#include <libyuv.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "desktop_scene.h"
#include "fixtures/x_client.h"
#include "fixtures/xvfb_server.h"
#include "media/capture/x11.h"
#include "media/encoder/bgra_to_i420.h"
#include "media/encoder/bgra_to_i420_paths.h"
#include "media/encoder/openh264.h"
#include "support/test_support.h"

namespace {

using namespace quorin_agent;

struct ScreenSize {
  const char* name;
  std::uint32_t width, height;
};

constexpr ScreenSize kSizes[] = {
    {"720p", 1280, 720}, {"1080p", 1920, 1080}, {"1440p", 2560, 1440}, {"4K", 3840, 2160}};

// Reads the calling thread's own CPU clock, so time spent blocked or waiting on other threads
// never counts; differences are only meaningful when both readings come from the same thread.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Milliseconds on the steady clock since its unspecified epoch; only differences between two
// readings mean anything.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The threads of a process.
std::vector<pid_t> task_ids(pid_t pid) {
  // Each thread of the process appears as a numeric directory under /proc/<pid>/task; if the
  // directory cannot be opened the result is simply empty.
  std::vector<pid_t> ids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      // Skips the "." and ".." entries; every other name is a thread id.
      if (entry->d_name[0] != '.') ids.push_back(std::stoi(entry->d_name));
    }
    ::closedir(d);
  }
  // Sorting is required because minus relies on std::set_difference, which needs both inputs
  // sorted.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Threads in `all` but not in `known`, for instance all {10, 11, 12} with known {10} gives {11,
// 12}, which is how threads started by a library are found.
std::vector<pid_t> minus(const std::vector<pid_t>& all, const std::vector<pid_t>& known) {
  std::vector<pid_t> out;
  std::set_difference(all.begin(), all.end(), known.begin(), known.end(), std::back_inserter(out));
  return out;
}

// CPU time of the given threads of `pid` so far, from the scheduler's per-thread statistics
// (nanoseconds on the CPU). A thread that has ended counts nothing.
double tasks_cpu_ms(pid_t pid, const std::vector<pid_t>& tids) {
  // Reads only the first number of each schedstat file; a file that cannot be opened or parsed
  // adds nothing.
  double total = 0;
  for (pid_t tid : tids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                     "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e6;
  }
  return total;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // With an even count the two middle values are averaged, so {1, 3, 4, 9} gives 3.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) {
  // An empty set gives 0 rather than dividing by zero.
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Kept I420 planes of one picture size.
struct Planes {
  // The chroma planes are a quarter of the luma size, for example 1920x1080 gives 2,073,600 luma
  // bytes and 960x540 = 518,400 for each of u and v; every byte is written at construction.
  explicit Planes(std::uint32_t w, std::uint32_t h)
      : width(w), y(std::size_t{w} * h, 1), u(std::size_t{w / 2} * (h / 2), 1), v(u) {}
  std::uint32_t width;
  std::vector<std::uint8_t> y, u, v;
};

// Runs every conversion kernel this CPU supports, plus libyuv, on the same rendered frame and
// times each call by the calling thread's CPU clock, then prints per-kernel medians as multiples
// of libyuv's median.
void bench_convert(const std::function<bool(const ScreenSize&)>& chosen) {
  std::printf("\n== Conversion BGRA -> I420, CPU ms per frame (median), alternating with libyuv\n");
  std::printf("   this CPU's kernels:");
  for (const auto& path : media::encoder::detail::supported_conversion_paths()) {
    std::printf(" %.*s", static_cast<int>(path.name.size()), path.name.data());
  }
  std::printf(" (bgra_to_i420 takes %.*s)\n",
              static_cast<int>(media::encoder::detail::conversion_path().name.size()),
              media::encoder::detail::conversion_path().name.data());
  std::vector<std::pair<std::string, double>> summary;
  for (const ScreenSize& size : kSizes) {
    if (!chosen(size)) continue;
    const std::uint32_t w = size.width, h = size.height;
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    // Frame 7 of the light scene is the single input that every round converts again.
    bench::DesktopScene(w, h).render(7, bgra);
    struct Converter {
      std::string name;
      std::function<void()> run;
      std::vector<double> ms{};
    };
    std::vector<Converter> converters;
    std::vector<Planes> planes;
    const auto paths = media::encoder::detail::supported_conversion_paths();
    // Each converter's lambda holds a reference to its Planes, so the vector must never
    // reallocate; reserving one slot per kernel plus one for libyuv guarantees that.
    planes.reserve(paths.size() + 1);
    for (const auto& path : paths) {
      Planes& p = planes.emplace_back(w, h);
      converters.push_back({std::string(path.name),
                            [&, path] {
                              media::encoder::detail::bgra_to_i420_via(path, bgra.data(), w * 4, w,
                                                                       h, p.y.data(), p.u.data(),
                                                                       p.v.data());
                            },
                            {}});
    }
    // libyuv's converter is pushed last, so converters.back() is the reference used for the ratios
    // below.
    Planes& ref = planes.emplace_back(w, h);
    converters.push_back({"libyuv",
                          [&] {
                            // libyuv's ARGB layout is B, G, R, A bytes in memory, which is this
                            // BGRA buffer; the chroma strides are half the width.
                            libyuv::ARGBToI420(bgra.data(), static_cast<int>(w * 4), ref.y.data(),
                                               static_cast<int>(w), ref.u.data(),
                                               static_cast<int>(w / 2), ref.v.data(),
                                               static_cast<int>(w / 2), static_cast<int>(w),
                                               static_cast<int>(h));
                          },
                          {}});
    for (auto& c : converters) c.run();  // touches every page once
    // Smaller screens get more rounds, at least 40: 1080p gives 600,000,000 / 2,073,600 = 289,
    // 720p gives 651, and 4K gives 72.
    const std::size_t rounds = std::max<std::size_t>(40, 600'000'000 / (std::size_t{w} * h));
    for (std::size_t round = 0; round < rounds; ++round) {
      // Each converter in turn, starting one further each round, so none always follows the same.
      for (std::size_t k = 0; k < converters.size(); ++k) {
        // The starting converter rotates each round; with three converters, round 0 runs 0, 1, 2
        // and round 1 runs 1, 2, 0.
        Converter& c = converters[(round + k) % converters.size()];
        const double t0 = thread_cpu_ms();
        c.run();
        c.ms.push_back(thread_cpu_ms() - t0);
      }
    }
    const double libyuv = median(converters.back().ms);
    std::printf("   %-6s libyuv %.3f ms", size.name, libyuv);
    // Stopping at k + 1 leaves out libyuv itself, the last entry.
    for (std::size_t k = 0; k + 1 < converters.size(); ++k) {
      const double ms = median(converters[k].ms);
      std::printf(" | %s %.3f ms = %.2f x libyuv", converters[k].name.c_str(), ms, ms / libyuv);
    }
    std::printf("  (%zu rounds)\n", rounds);
    // The summary records the first supported path's median over libyuv's.
    summary.emplace_back(size.name, median(converters.front().ms) / libyuv);
  }
  std::printf("   ratio to libyuv of the kernel taken (target <= 1.2):");
  for (const auto& [name, ratio] : summary) std::printf(" %s %.2f", name.c_str(), ratio);
  std::printf("\n");
}

// Takes the pixels by value and moves them into the frame, with packed rows of w * 4 bytes.
media::capture::CapturedFrame frame_of(std::vector<std::uint8_t> bgra, std::uint32_t w,
                                       std::uint32_t h, std::uint64_t timestamp_us) {
  media::capture::CapturedFrame frame;
  frame.data = media::capture::SharedBytes(std::move(bgra));
  frame.timestamp_us = timestamp_us;
  frame.width = w;
  frame.height = h;
  frame.stride = w * 4;
  return frame;
}

// Encodes 300 light-scene frames at 1080p, separating conversion cost, the calling thread's encode
// CPU and the encoder library's own threads.
void bench_encode() {
  constexpr std::uint32_t w = 1920, h = 1080, kFrames = 300;
  std::printf("\n== Encoding %u generated desktop frames at %ux%u, 30 fps, 4000 kbit/s\n", kFrames,
              w, h);
  const bench::DesktopScene scene(w, h);
  // The snapshot is taken before the encoder exists, so any thread it starts shows up in the later
  // difference.
  const auto before = task_ids(::getpid());
  media::encoder::OpenH264Encoder encoder;
  if (auto configured = encoder.configure_now(media::encoder::EncoderSettings{w, h, 30, 4000, 2});
      !configured) {
    std::printf("   encoder: %s\n", configured.error().display().c_str());
    return;
  }
  // The library's own threads; it may start them at the first picture, which sets it up.
  auto helpers = minus(task_ids(::getpid()), before);
  Planes planes(w, h);
  std::vector<double> convert_ms, encode_ms, helper_ms;
  std::size_t bytes = 0, keyframes = 0, skipped = 0;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    // A fresh buffer is needed every frame because frame_of moves it away.
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    scene.render(i, bgra);
    // The conversion alone, for its share of the encode (which converts again).
    double t0 = thread_cpu_ms();
    media::encoder::bgra_to_i420(bgra.data(), w * 4, w, h, planes.y.data(), planes.u.data(),
                                 planes.v.data());
    convert_ms.push_back(thread_cpu_ms() - t0);
    // Timestamps step by 33,333 µs, one frame interval at 30 fps; frame 3 gets 99,999.
    const auto frame = frame_of(std::move(bgra), w, h, std::uint64_t{i} * 33'333);
    const double h0 = tasks_cpu_ms(::getpid(), helpers);
    t0 = thread_cpu_ms();
    auto out = encoder.encode_now(frame, false);
    encode_ms.push_back(thread_cpu_ms() - t0);
    helper_ms.push_back(tasks_cpu_ms(::getpid(), helpers) - h0);
    if (!out) {
      std::printf("   encode: %s\n", out.error().display().c_str());
      return;
    }
    // Threads started during the first encode are only found afterwards, so frame 0's helper
    // figure misses them.
    if (i == 0) helpers = minus(task_ids(::getpid()), before);
    // An empty output means the encoder's rate control dropped the picture.
    skipped += out->empty() ? 1 : 0;
    for (const auto& unit : *out) {
      bytes += unit.data.size();
      keyframes += unit.keyframe ? 1 : 0;
    }
  }
  // Conversion is already inside encode_ms because the encoder converts again, so the percentage
  // is conversion's share of this total.
  const double total = mean(encode_ms) + mean(helper_ms);
  std::printf(
      "   CPU per frame: %.2f ms (calling thread %.2f, library threads %.2f), of which conversion "
      "%.2f ms = %.0f %%\n",
      total, mean(encode_ms), mean(helper_ms), mean(convert_ms), 100 * mean(convert_ms) / total);
  // The bitrate is bytes * 8 * 30 / frames / 1000; 4,500,000 bytes over 300 frames gives 15,000
  // bytes a frame and 3,600 kbit/s.
  std::printf(
      "   %.0f bytes per frame (%.0f kbit/s at 30 fps), %zu keyframes, %zu frames skipped\n",
      static_cast<double>(bytes) / kFrames, static_cast<double>(bytes) * 8 * 30 / kFrames / 1000,
      keyframes, skipped);
  // A frame lasts 33.3 ms at 30 fps, so a total of 10 ms prints 0.30, and 0.60 at 60 fps.
  std::printf("   CPU per frame / frame interval: %.2f at 30 fps, %.2f at 60 fps\n",
              total / (1000.0 / 30), total / (1000.0 / 60));
}

runtime::Runtime& rt() {
  // One runtime with two workers is built on first use and shared by every screen size's capturer
  // until exit.
  static runtime::Runtime r(2);
  return r;
}

// What one frame of the pipeline cost, in CPU ms unless said otherwise.
struct FrameCost {
  // grab is the capturer's and workers' CPU, x_server is the Xvfb threads' CPU during the grab,
  // encode is the calling thread and helpers the library threads; wall adds the grab and encode
  // wall intervals.
  double grab = 0, x_server = 0, encode = 0, helpers = 0, memcpy = 0, wall = 0;
  std::size_t bytes = 0;
  bool skipped = false;  // the encoder's rate control dropped the picture: nothing to send
  // The X server's CPU and the reference memcpy are kept out of the agent's sum.
  double agent() const { return grab + encode + helpers; }
};

// Means over a set of frames.
FrameCost mean_cost(const std::vector<FrameCost>& frames) {
  FrameCost m;
  if (frames.empty()) return m;
  for (const FrameCost& f : frames) {
    m.grab += f.grab;
    m.x_server += f.x_server;
    m.encode += f.encode;
    m.helpers += f.helpers;
    m.memcpy += f.memcpy;
    m.wall += f.wall;
    m.bytes += f.bytes;
  }
  const double n = static_cast<double>(frames.size());
  for (double* v : {&m.grab, &m.x_server, &m.encode, &m.helpers, &m.memcpy, &m.wall}) *v /= n;
  // The mean byte count is truncated to a whole number; the skipped flag stays false.
  m.bytes = static_cast<std::size_t>(static_cast<double>(m.bytes) / n);
  return m;
}

void print_costs(const char* label, const FrameCost& c) {
  std::printf(
      "      %-27s grab %6.2f | convert+encode %6.2f + library threads %5.2f | agent %6.2f, "
      "with the X server %6.2f (wall %6.2f)\n",
      label, c.grab, c.encode, c.helpers, c.agent(), c.agent() + c.x_server, c.wall);
}

// One scene streamed through its own encoder.
struct SceneRun {
  // Each scene owns its encoder, so one scene's rate control state never affects the other's.
  const char* name;
  bench::DesktopScene scene;
  media::encoder::OpenH264Encoder encoder{};
  std::vector<pid_t> helpers{};  // the encoder library's own threads
  std::vector<FrameCost> frames{};
};

// Prints a scene's figures; the mean agent CPU of its encoded frames.
double report_scene(const ScreenSize& size, const SceneRun& run) {
  std::vector<FrameCost> encoded, skipped;
  // Each frame goes into exactly one of the two groups by its skipped flag.
  for (const FrameCost& f : run.frames) (f.skipped ? skipped : encoded).push_back(f);
  const FrameCost e = mean_cost(encoded), all = mean_cost(run.frames);
  std::printf("   %-6s %-9s %3zu frames: %zu encoded, %zu skipped by the encoder's rate control\n",
              size.name, run.name, run.frames.size(), encoded.size(), skipped.size());
  print_costs("encoded frames:", e);
  if (!skipped.empty()) print_costs("skipped frames:", mean_cost(skipped));
  print_costs("all, skipped averaged in:", all);
  // Returning 0 when nothing was encoded makes the caller skip the scrolling/light ratio.
  if (encoded.empty()) return 0;
  // The bitrate is scaled by the encoded fraction: 10,000 bytes a frame with 180 of 200 frames
  // encoded gives 10,000 * 8 * 30 * 0.9 / 1000 = 2,160 kbit/s.
  std::printf(
      "      encoded frames: %zu bytes each (%.0f kbit/s at 30 fps with the skips); memcpy %.2f; "
      "grab / memcpy %.1f, grab / agent %.2f,\n      agent / frame interval %.2f at 30 fps, "
      "%.2f at 60 fps\n",
      e.bytes,
      static_cast<double>(e.bytes) * 8 * 30 * static_cast<double>(encoded.size()) /
          static_cast<double>(run.frames.size()) / 1000,
      e.memcpy, e.grab / e.memcpy, e.grab / e.agent(), e.agent() / (1000.0 / 30),
      e.agent() / (1000.0 / 60));
  return e.agent();
}

// Starts a private Xvfb of this size, points DISPLAY at it and starts one capturer; then, for each
// frame, it paints each scene, grabs, copies and encodes, measuring each step. It prints and
// returns false on the first failure.
bool pipeline_at(const ScreenSize& size) {
  const std::uint32_t w = size.width, h = size.height;
  const std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "x24";
  test::XvfbServer server(geometry);
  test::ScopedEnv display("DISPLAY", server.display());
  test::XClient client;
  const pid_t self = ::getpid();

  // Taken before rt() is first called on the next line, so a runtime created now has its workers
  // among the new threads.
  const auto before_capture = task_ids(self);
  auto capturer = media::capture::X11Capturer::create(rt().executor());
  if (auto started = test::block_on(rt(), capturer->start({})); !started) {
    std::printf("   %s: capture start: %s\n", size.name, started.error().display().c_str());
    return false;
  }
  // The capturer's own thread, and the runtime's workers that hand its results on.
  auto grabbers = minus(task_ids(self), before_capture);
  // Threads that already existed, apart from the main thread, are added too, so the runtime's
  // workers count even when an earlier size created them.
  for (pid_t tid : before_capture) {
    if (tid != self) grabbers.push_back(tid);
  }
  SceneRun runs[] = {
      {"light", bench::DesktopScene(w, h, bench::DesktopScene::Kind::light)},
      {"scrolling", bench::DesktopScene(w, h, bench::DesktopScene::Kind::scrolling)}};
  for (SceneRun& run : runs) {
    if (auto configured =
            run.encoder.configure_now(media::encoder::EncoderSettings{w, h, 30, 4000, 2});
        !configured) {
      std::printf("   %s: encoder: %s\n", size.name, configured.error().display().c_str());
      return false;
    }
  }

  // The frame count is 500,000,000 / pixels clamped to 60..300: 720p gives 300, 1080p 241, 1440p
  // 135 and 4K 60; the loop runs one extra warm-up frame.
  const std::uint32_t frames = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(500'000'000 / (std::size_t{w} * h), 60, 300));
  std::vector<std::uint8_t> screen(std::size_t{w} * h * 4), copy(screen.size(), 1);
  for (std::uint32_t i = 0; i <= frames; ++i) {
    // The scenes take turns frame by frame, so a busy machine weighs on both alike.
    for (SceneRun& run : runs) {
      run.scene.render(i, screen);
      client.paint_root(screen);  // returns once the server has painted it
      // The server's threads are listed again each frame, so threads it starts later are counted
      // too.
      const auto xvfb = task_ids(server.pid());
      const double g0 = tasks_cpu_ms(self, grabbers), x0 = tasks_cpu_ms(server.pid(), xvfb);
      const double w0 = wall_ms();
      auto frame = test::block_on(rt(), capturer->capture_frame());
      const double w1 = wall_ms();
      const double g1 = tasks_cpu_ms(self, grabbers), x1 = tasks_cpu_ms(server.pid(), xvfb);
      if (!frame) {
        std::printf("   %s: grab: %s\n", size.name, frame.error().display().c_str());
        return false;
      }
      double t0 = thread_cpu_ms();
      // The copy length is capped by the smaller buffer, so a grab smaller than the screen never
      // overruns.
      std::memcpy(copy.data(), frame->data.data(), std::min(copy.size(), frame->data.size()));
      const double copied = thread_cpu_ms() - t0;
      // A library may start its threads at the first picture, which sets it up.
      const auto before_encode = task_ids(self);
      const double h0 = tasks_cpu_ms(self, run.helpers);
      const double w2 = wall_ms();
      t0 = thread_cpu_ms();
      auto encoded = run.encoder.encode_now(*frame, false);
      const double encoded_ms = thread_cpu_ms() - t0;
      const double w3 = wall_ms();
      const double h1 = tasks_cpu_ms(self, run.helpers);
      if (!encoded) {
        std::printf("   %s: encode: %s\n", size.name, encoded.error().display().c_str());
        return false;
      }
      // Frame 0 records no cost, so each scene ends with exactly `frames` entries.
      if (i == 0) {  // the first frame sets things up (a keyframe, first touches)
        run.helpers = minus(task_ids(self), before_encode);
        continue;
      }
      // Wall time covers the grab and the encode only, not the render, paint or memcpy.
      FrameCost cost{g1 - g0, x1 - x0, encoded_ms, h1 - h0, copied, (w1 - w0) + (w3 - w2)};
      for (const auto& unit : *encoded) cost.bytes += unit.data.size();
      cost.skipped = encoded->empty();
      run.frames.push_back(cost);
    }
  }
  (void)test::block_on(rt(), capturer->stop());
  const double light = report_scene(size, runs[0]);
  const double scrolling = report_scene(size, runs[1]);
  // The ratio is printed only when both scenes encoded at least one frame.
  if (light > 0 && scrolling > 0) {
    std::printf("   %-6s agent CPU per encoded frame, scrolling / light: %.2f\n", size.name,
                scrolling / light);
  }
  return true;
}

void bench_pipeline(const std::function<bool(const ScreenSize&)>& chosen) {
  // kScrollPerSecond / 30 is the pixels per frame at the scenes' default 30 fps, 10 for 300.
  std::printf(
      "\n== Grab + convert + encode per frame on private Xvfb screens repainted before every "
      "grab, two scenes in turn:\n   light: a desktop where the pointer, caret and clock move and "
      "an editor and a terminal scroll now and\n   then; scrolling: a browser whose page (most of "
      "the screen) scrolls %u px a second (%u a frame). Each scene has its own\n   encoder (30 "
      "fps, 4000 "
      "kbit/s); frames its rate control skips send nothing and are counted apart.\n   CPU ms per "
      "frame (mean): grab on the capturer's thread (and the runtime's workers); conversion and\n"
      "   encoding on the calling thread and the encoder library's threads; agent = their sum; "
      "with the X\n   server = plus the X server's CPU during the grab. \"all, skipped averaged "
      "in\" is the figure this\n   benchmark printed before. memcpy: a copy of the grabbed "
      "frame.\n",
      bench::DesktopScene::kScrollPerSecond, bench::DesktopScene::kScrollPerSecond / 30);
  for (const ScreenSize& size : kSizes) {
    if (!chosen(size)) continue;
    // An exception from one size is printed so the remaining sizes still run; the boolean result
    // is not used.
    try {
      pipeline_at(size);
    } catch (const std::exception& e) {
      std::printf("   %s: %s\n", size.name, e.what());
    }
  }
}

}  // namespace

// Each argument is either a part or a size name; anything else prints usage and exits with 2.
int main(int argc, char** argv) {
  std::set<std::string> parts, sizes;
  const std::set<std::string> known = {"convert", "encode", "pipeline"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool is_size = std::any_of(std::begin(kSizes), std::end(kSizes),
                                     [&](const ScreenSize& s) { return arg == s.name; });
    if (!known.count(arg) && !is_size) {
      std::fprintf(
          stderr, "usage: media_bench [convert] [encode] [pipeline] [720p] [1080p] [1440p] [4K]\n");
      return 2;
    }
    (is_size ? sizes : parts).insert(arg);
  }
  const bool all = parts.empty();
  const auto chosen = [&](const ScreenSize& s) { return sizes.empty() || sizes.count(s.name) > 0; };
  if (all || parts.count("convert")) bench_convert(chosen);
  if (all || parts.count("encode")) bench_encode();
  if (all || parts.count("pipeline")) bench_pipeline(chosen);
  return 0;
}

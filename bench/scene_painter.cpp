/*
 * Runs a paint loop on its own thread that redraws the scene with a grey marker square over it at
 * a fixed frame rate. The only state shared with callers sits under mutex_. show raises asked_ and
 * waits on changed_. Each frame copies grey_ and asked_ before it renders, then records in
 * painted_ the request it answered and when it was painted. thread_ is built last, so paint only
 * runs once every other member is set.
 */
#include "scene_painter.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "fixtures/x_client.h"

namespace quorin_agent::bench {

ScenePainter::ScenePainter(const DesktopScene& scene, std::uint32_t fps, Marker marker,
                           std::uint8_t grey)
    : scene_(scene),
      fps_(std::max<std::uint32_t>(fps, 1)),
      marker_(marker),
      client_(std::make_unique<test::XClient>()),
      grey_(grey),
      thread_([this](std::stop_token stop) { paint(stop); }) {}

ScenePainter::~ScenePainter() {
  thread_.request_stop();
  thread_.join();
}

ScenePainter::Clock::time_point ScenePainter::show(std::uint8_t grey) {
  std::unique_lock lock(mutex_);
  grey_ = grey;
  const std::uint64_t request = ++asked_;
  // A frame counts only if it read asked_ after this increment. A frame already rendering when
  // show was called holds an older request, so show waits for the next one.
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return painted_ >= request; })) {
    throw std::runtime_error("the scene painter painted nothing for 10 s");
  }
  return painted_at_;
}

std::uint64_t ScenePainter::frames_painted() {
  std::lock_guard lock(mutex_);
  return frames_;
}

void ScenePainter::paint(std::stop_token stop) {
  const std::uint32_t width = scene_.width(), height = scene_.height();
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  const auto start = Clock::now();
  const std::chrono::duration<double> period(1.0 / fps_);
  while (!stop.stop_requested()) {
    // The frame of this moment: a late frame skips ahead rather than slowing the scene down.
    const auto index = static_cast<std::uint32_t>((Clock::now() - start) / period);
    std::uint8_t grey = 0;
    std::uint64_t request = 0;
    {
      std::lock_guard lock(mutex_);
      grey = grey_;
      request = asked_;
    }
    scene_.render(index, pixels);
    // Clipped to the picture: x 1900 with side 128 on a 1920 wide screen covers columns 1900 to
    // 1919, 20 pixels.
    const std::uint32_t x0 = std::min<std::uint32_t>(marker_.x, width),
                        x1 = std::min<std::uint32_t>(marker_.x + marker_.side, width);
    const std::uint32_t y0 = std::min<std::uint32_t>(marker_.y, height),
                        y1 = std::min<std::uint32_t>(marker_.y + marker_.side, height);
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* row = &pixels[(std::size_t{y} * width + x0) * 4];
      for (std::uint32_t x = x0; x < x1; ++x, row += 4) {
        row[0] = row[1] = row[2] = grey;
        row[3] = 255;
      }
    }
    client_->paint_root(pixels);  // returns once the server has painted it
    const auto painted = Clock::now();
    {
      std::lock_guard lock(mutex_);
      // painted_ only moves forward, and painted_at_ keeps the time of the first frame that
      // answered the latest request.
      if (request > painted_) {
        painted_ = request;
        painted_at_ = painted;
      }
      ++frames_;
    }
    changed_.notify_all();
    // Sleeps until the start of the next frame slot. If painting overran several slots, the index
    // recomputed at the top of the loop jumps past them.
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(period * (index + 1)));
  }
}

}  // namespace quorin_agent::bench

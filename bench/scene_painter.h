// Paints a DesktopScene on the display named by DISPLAY, frame after frame at a steady rate, on
// its own thread and X connection, as an application that keeps redrawing its window would; a
// marker square drawn over the scene changes its grey when asked. A frame that comes late is not
// made up for: the next one shows the scene where it is by then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop_scene.h"

namespace quorin_agent::test {
class XClient;
}

namespace quorin_agent::bench {

struct Marker {
  std::int16_t x, y;
  std::uint16_t side;
};

class ScenePainter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts painting at once, the marker in `grey`. Throws std::runtime_error when the display
  // cannot be opened.
  ScenePainter(const DesktopScene& scene, std::uint32_t fps, Marker marker, std::uint8_t grey);
  // Stops painting; returns once the painter's thread has ended.
  ~ScenePainter();
  ScenePainter(const ScenePainter&) = delete;
  ScenePainter& operator=(const ScenePainter&) = delete;

  // Asks for the marker in `grey`, then waits for the first frame painted with it; the moment
  // the X server had painted that frame. Throws std::runtime_error when no frame comes within
  // 10 s.
  Clock::time_point show(std::uint8_t grey);
  // Frames painted since the start.
  std::uint64_t frames_painted();

 private:
  void paint(std::stop_token stop);

  const DesktopScene& scene_;
  const std::uint32_t fps_;
  const Marker marker_;
  std::unique_ptr<test::XClient> client_;  // used by the painter's thread alone
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint8_t grey_;
  std::uint64_t asked_ = 0;    // requests made by show
  std::uint64_t painted_ = 0;  // the latest request a painted frame answered
  Clock::time_point painted_at_{};
  std::uint64_t frames_ = 0;
  std::jthread thread_;  // last: it starts once the rest is ready
};

}  // namespace quorin_agent::bench

// Screen capture on X11: one image of the whole default screen per frame, through MIT-SHM into a
// segment kept for the connection when the X server is local and offers it, else through core
// GetImage. QUORIN_X11_NO_SHM=1, read when the capturer is made and at each start, keeps it on
// core GetImage.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "media/capture/capturer.h"
#include "media/capture/frame_pool.h"
#include "media/x11/x11_lane.h"
#include "runtime/asio.h"

namespace quorin_agent::media::capture {

// Every blocking X11 call runs on the capturer's own thread (its x11::Lane), never on the
// runtime's shared blocking pool, so grabs queue behind nothing else and a stuck grab holds up
// nothing else. Its state travels into the job and back by value, so nothing is locked while the
// X server answers; a job past x11::kX11TimeLimit is abandoned with its connection.
class X11Capturer final : public ScreenCapturer {
 public:
  // `runtime`: any executor of the runtime the capturer serves. Its X11 clients (capturers and
  // input injectors) share one count of connects the X server has left unanswered, so a frozen
  // server holds at most one thread.
  static std::unique_ptr<ScreenCapturer> create(asio::any_io_executor runtime);

  explicit X11Capturer(asio::any_io_executor runtime);
  ~X11Capturer() override;
  X11Capturer(const X11Capturer&) = delete;
  X11Capturer& operator=(const X11Capturer&) = delete;

  // Records the start instant, then connects. The settings are not used: the whole default
  // screen is captured at its own size.
  awaitable<Result<void>> start(CaptureSettings settings) override;
  // Connects lazily when there is no connection.
  awaitable<Result<CapturedFrame>> capture_frame() override;
  // Closes the connection and forgets the start instant.
  awaitable<Result<void>> stop() override;

  struct State;

 private:
  std::optional<std::chrono::steady_clock::time_point> start_;
  bool shm_allowed_ = true;
  // The frames' pixels, reused once their consumers let go.
  FramePool pool_;
  std::unique_ptr<State> state_;
  media::x11::Lane lane_;
};

}  // namespace quorin_agent::media::capture

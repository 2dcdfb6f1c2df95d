// Screen capture on X11: one core GetImage of the whole default screen per frame.
#pragma once

#include <memory>

#include "capture/capturer.h"
#include "runtime/asio.h"

namespace quorin_agent::capture {

// The capturer has no thread of its own: each grab is one job on `blocking` (the runtime's
// blocking pool). Its state travels into the job and back by value, so nothing is locked while
// the X server answers.
class X11Capturer final : public ScreenCapturer {
 public:
  static std::unique_ptr<ScreenCapturer> create(asio::any_io_executor blocking);

  explicit X11Capturer(asio::any_io_executor blocking);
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
  asio::any_io_executor blocking_;
  std::unique_ptr<State> state_;
};

}  // namespace quorin_agent::capture

// media/capture/: screen capture, the capturer interface and its X11 implementation.
// May use: core/, runtime/, media/x11/.

// The screen-source interface of a session and the frame it produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "runtime/asio.h"

namespace quorin_agent::media::capture {

// An immutable byte buffer whose copies share the bytes. Empty when default-constructed.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

  const std::uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  // The owner of the bytes, for handing them to a library that keeps a reference.
  const std::shared_ptr<const std::vector<std::uint8_t>>& owner() const { return bytes_; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

struct CaptureSettings {
  std::uint64_t monitor_index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
};

// One screen image: rows from the top, 4 bytes per pixel in the order B, G, R, A.
struct CapturedFrame {
  SharedBytes data;
  std::uint64_t timestamp_us = 0;  // since the capturer's start; 0 without a start instant
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per row
};

// Each operation takes the capturer exclusively: one task at a time, each call awaited before
// the next is made.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual awaitable<Result<void>> start(CaptureSettings settings) = 0;
  virtual awaitable<Result<CapturedFrame>> capture_frame() = 0;
  virtual awaitable<Result<void>> stop() = 0;
};

}  // namespace quorin_agent::media::capture

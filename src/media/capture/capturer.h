// media/capture/: screen capture, the capturer interface and its X11 implementation.
// May use: core/, runtime/, media/x11/.

// The screen-source interface of a session and the frame it produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "runtime/asio.h"

namespace quorin_agent::media::capture {

// An immutable byte buffer whose copies share the bytes. Empty when default-constructed.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes) {
    auto vector = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = vector->data();
    size_ = vector->size();
    holder_ = std::move(vector);
  }
  // `size` bytes at `data`, kept alive and unchanged by `holder` for as long as a copy lives
  // (a pooled frame buffer, which goes back to its pool with the last copy).
  SharedBytes(std::shared_ptr<const void> holder, const std::uint8_t* data, std::size_t size)
      : holder_(std::move(holder)), data_(data), size_(size) {}
  SharedBytes(const SharedBytes&) = default;
  SharedBytes& operator=(const SharedBytes&) = default;
  // A moved-from buffer is empty.
  SharedBytes(SharedBytes&& other) noexcept
      : holder_(std::move(other.holder_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    holder_ = std::move(other.holder_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

 private:
  std::shared_ptr<const void> holder_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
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

// A frame-sized byte buffer mapped on its own pages, so that it goes back to the system the
// moment it is released instead of staying in the allocator's heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.h"

namespace quorin_agent::media::capture {

class PageBuffer {
 public:
  // `size` bytes (at least one), zero until written: the kernel hands out zeroed pages as they
  // are first touched, so nobody fills them.
  static Result<PageBuffer> map(std::size_t size);

  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  PageBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quorin_agent::media::capture

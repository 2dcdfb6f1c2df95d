/*
 * Maps and unmaps PageBuffer memory with a private anonymous mmap, one mapping per buffer. map
 * refuses size zero and turns a failed mapping into an error that quotes errno. The destructor and
 * move assignment both go through release, which unmaps only when a mapping is held and then
 * leaves the object empty.
 */
#include "media/capture/page_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quorin_agent::media::capture {

Result<PageBuffer> PageBuffer::map(std::size_t size) {
  if (size == 0) return std::unexpected(AgentError::internal("cannot map an empty frame buffer"));
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    // errno is saved at once, before building the message can change it.
    const int error = errno;
    return std::unexpected(AgentError::internal("cannot map a frame buffer of " +
                                                std::to_string(size) +
                                                " bytes: " + std::strerror(error)));
  }
  return PageBuffer(static_cast<std::uint8_t*>(p), size);
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void PageBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace quorin_agent::media::capture

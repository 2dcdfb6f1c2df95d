#include "media/capture/frame_pool.h"

#include <mutex>
#include <vector>

namespace quorin_agent::media::capture {

struct FramePool::Shared {
  explicit Shared(std::size_t keep) : keep(keep) {}
  const std::size_t keep;
  mutable std::mutex mutex;
  std::size_t size = 0;  // the size asked for last; only such buffers are kept
  std::vector<std::unique_ptr<PageBuffer>> idle;
};

// Hands a lent buffer back, or frees it when the pool is gone, full or now wants another size.
struct FramePool::GiveBack {
  std::weak_ptr<Shared> pool;
  void operator()(PageBuffer* raw) const {
    std::unique_ptr<PageBuffer> buffer(raw);
    if (auto shared = pool.lock()) {
      std::lock_guard lock(shared->mutex);
      if (buffer->size() == shared->size && shared->idle.size() < shared->keep) {
        shared->idle.push_back(std::move(buffer));
      }
    }
    // Unmapped here, outside the lock, unless kept.
  }
};

FramePool::FramePool(std::size_t keep) : shared_(std::make_shared<Shared>(keep)) {}

Result<std::shared_ptr<PageBuffer>> FramePool::acquire(std::size_t size) {
  std::unique_ptr<PageBuffer> buffer;
  std::vector<std::unique_ptr<PageBuffer>> stale;  // released outside the lock
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->size != size) {
      stale = std::move(shared_->idle);
      shared_->idle.clear();
      shared_->size = size;
    } else if (!shared_->idle.empty()) {
      buffer = std::move(shared_->idle.back());
      shared_->idle.pop_back();
    }
  }
  if (!buffer) {
    auto mapped = PageBuffer::map(size);
    if (!mapped) return std::unexpected(mapped.error());
    buffer = std::make_unique<PageBuffer>(std::move(*mapped));
  }
  return std::shared_ptr<PageBuffer>(buffer.release(), GiveBack{shared_});
}

std::size_t FramePool::kept() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

}  // namespace quorin_agent::media::capture

// Frame buffers kept across grabs. A consumer may hold a frame past the next grab (the encoder
// has it while the next one is taken, a test keeps several), so a frame's buffer is lent out and
// comes back to the pool when the last holder lets go; a few are kept for reuse, the rest go.
#pragma once

#include <cstddef>
#include <memory>

#include "core/error.h"
#include "media/capture/page_buffer.h"

namespace quorin_agent::media::capture {

class FramePool {
 public:
  // Keeps at most `keep` buffers that nobody holds.
  explicit FramePool(std::size_t keep = 2);

  // A buffer of exactly `size` bytes: one that came back when there is one (its bytes are the
  // last frame's), else a newly mapped one. Kept buffers of another size are released.
  // Thread-safe; a lent buffer may come back on any thread, after the pool is gone too.
  Result<std::shared_ptr<PageBuffer>> acquire(std::size_t size);

  // Buffers waiting for reuse.
  std::size_t kept() const;

 private:
  struct Shared;
  struct GiveBack;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorin_agent::media::capture

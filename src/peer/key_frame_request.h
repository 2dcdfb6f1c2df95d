// A viewer's request for a fresh key frame (picture loss or full intra request), recorded by the
// peer and turned into a forced key frame by the capture loop on its next encode. Requests that
// arrive before the next encode collapse into one.
#pragma once

#include <atomic>

namespace quorin_agent::peer {

class KeyFrameRequest {
 public:
  void raise() { requested_.store(true, std::memory_order_relaxed); }
  // True once per raised request: reading clears it.
  bool take() { return requested_.exchange(false, std::memory_order_relaxed); }
  bool pending() const { return requested_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};

}  // namespace quorin_agent::peer

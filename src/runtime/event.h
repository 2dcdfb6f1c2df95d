// A level-triggered event: once set it stays set, and every waiter, present or future, proceeds.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/waiter.h"

namespace quorin_agent::runtime {

class Event {
 public:
  void set();
  bool is_set() const;
  // Completes when the event is set; a cancelled wait throws operation_aborted.
  awaitable<void> wait();

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<detail::WaiterRef> waiters_;
};

}  // namespace quorin_agent::runtime

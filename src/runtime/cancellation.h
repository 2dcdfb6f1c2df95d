// A cancellation token: copies share one state; cancel() wakes every task awaiting cancelled().
#pragma once

#include <memory>

#include "runtime/event.h"

namespace quorin_agent::runtime {

class CancellationToken {
 public:
  CancellationToken() : event_(std::make_shared<Event>()) {}

  void cancel() const { event_->set(); }
  bool is_cancelled() const { return event_->is_set(); }
  // Completes once cancel() has been called.
  awaitable<void> cancelled() const { return wait(event_); }

 private:
  static awaitable<void> wait(std::shared_ptr<Event> event) { co_await event->wait(); }
  std::shared_ptr<Event> event_;
};

}  // namespace quorin_agent::runtime

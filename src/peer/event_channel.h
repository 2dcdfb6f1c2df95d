// The peer's bounded event channel (room for 64 events) with sending ends that are safe to use
// from GStreamer's threads.
//
// A send never waits on the consumer while the channel has room. When it is full, events queue in
// an ordered hand-off that a task on the runtime feeds into the channel as room appears; only when
// that hand-off is full as well does the sending thread wait, and that wait ends as soon as an
// event is taken, the receiver is gone or the peer releases its senders on close. Order is kept
// across both stages. The receiver sees the end of the channel once every sending end is gone and
// every earlier event has been taken. Once the receiver is gone, the sending ends hold nothing of
// the runtime: GStreamer may let go of them after the runtime has ended.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "peer/session_event.h"
#include "runtime/asio.h"

namespace quorin_agent::peer {

inline constexpr std::size_t kSessionEventCapacity = 64;

namespace detail {
class EventPipe;
class SenderGroup;
}  // namespace detail

// A sending end. Copies are clones of one sending end; the channel ends when the last clone of the
// last sending end is gone.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::SenderGroup> group) : group_(std::move(group)) {}

  // Queues the event in order. False, with the event dropped, once the receiver is gone or the
  // runtime is ending.
  bool send(SessionEvent event) const;

  // Wakes every thread waiting for room and lets later sends pass the hand-off's bound, so that a
  // closing peer can never be held up by a consumer that no longer reads.
  void release_waiters() const;

 private:
  std::shared_ptr<detail::SenderGroup> group_;
};

class SessionEventReceiver {
 public:
  explicit SessionEventReceiver(std::shared_ptr<detail::EventPipe> pipe) : pipe_(std::move(pipe)) {}
  SessionEventReceiver(SessionEventReceiver&&) noexcept = default;
  SessionEventReceiver& operator=(SessionEventReceiver&& other) noexcept;
  SessionEventReceiver(const SessionEventReceiver&) = delete;
  SessionEventReceiver& operator=(const SessionEventReceiver&) = delete;
  // Later sends fail at once and drop their events.
  ~SessionEventReceiver();

  // The next event, or nullopt once the channel has ended.
  awaitable<std::optional<SessionEvent>> recv();

 private:
  void disconnect();
  std::shared_ptr<detail::EventPipe> pipe_;
  bool ended_ = false;
};

struct EventChannel {
  EventSender sender;
  SessionEventReceiver receiver;
};

// `executor` runs the task that feeds the hand-off into the channel.
EventChannel make_event_channel(const asio::any_io_executor& executor);

}  // namespace quorin_agent::peer

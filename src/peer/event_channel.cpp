#include "peer/event_channel.h"

#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "runtime/context_gate.h"

namespace quorin_agent::peer {

namespace detail {

// The channel carries an optional: nullopt is the in-band end marker, because closing an Asio
// channel would discard the events still buffered in it.
using Item = std::optional<SessionEvent>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

class EventPipe : public std::enable_shared_from_this<EventPipe> {
 public:
  explicit EventPipe(const asio::any_io_executor& executor)
      : executor_(executor),
        channel_(std::in_place, executor, kSessionEventCapacity),
        gate_(runtime::ContextGate::of(executor)) {}

  bool send(Item item, bool bounded) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return receiver_gone_ || released_ || !bounded || pending_.size() < kSessionEventCapacity;
    });
    if (receiver_gone_) return false;
    // Held until the event is in the channel or the pump is started: the runtime cannot end
    // meanwhile. Once it is ending, the receiver is as good as gone.
    auto pass = gate_->enter();
    if (!pass) return false;
    // Straight into the channel only when nothing queued earlier is still on its way.
    if (pending_.empty() && !pumping_ && channel_->try_send(boost::system::error_code{}, item)) {
      return true;
    }
    pending_.push_back(std::move(item));
    if (pumping_) return true;
    pumping_ = true;
    lock.unlock();
    // Started outside the lock: on a runtime thread co_spawn may run the pump inline.
    asio::co_spawn(executor_, pump(PumpRun(shared_from_this())), asio::detached);
    return true;
  }

  void release_waiters() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    room_.notify_all();
  }

  // Nobody takes events any more, so the channel goes, with whatever it holds: the sending ends
  // live on in GStreamer's hands, at times beyond the runtime, and must not keep an I/O object of
  // it. A pump still at work lets go of it as it ends (or is dropped).
  void disconnect_receiver() {
    auto pass = gate_->enter();
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      pending_.clear();
      if (pumping_ && pass) {
        // Taking what the channel holds also ends the pump's send if that waits for room (close()
        // would leave it waiting for ever, and the pump with the pipe and every event in it).
        drop_queued();
      } else {
        // Without a pass the runtime is ending, and its pump never runs again.
        channel_.reset();
      }
    }
    room_.notify_all();
  }

  // While the receiver is there.
  Channel& channel() { return *channel_; }

 private:
  // The pump's hold on the pipe, made with the pump's frame: however that frame goes (finished, or
  // dropped with the runtime, even before it ever ran), the pump is over with it. A pump that
  // finishes says so in one step with its last look at the queue.
  class PumpRun {
   public:
    explicit PumpRun(std::shared_ptr<EventPipe> pipe) : pipe_(std::move(pipe)) {}
    PumpRun(PumpRun&&) noexcept = default;
    PumpRun& operator=(PumpRun&&) = delete;
    ~PumpRun() {
      if (!pipe_ || ended_) return;
      std::lock_guard lock(pipe_->mutex_);
      pipe_->end_pump();
    }
    EventPipe& pipe() const { return *pipe_; }
    // With the pipe's mutex held.
    void end() {
      pipe_->end_pump();
      ended_ = true;
    }

   private:
    std::shared_ptr<EventPipe> pipe_;
    bool ended_ = false;
  };

  static awaitable<void> pump(PumpRun run) {
    EventPipe& self = run.pipe();
    for (;;) {
      Item item;
      {
        std::lock_guard lock(self.mutex_);
        if (self.receiver_gone_ || self.pending_.empty()) {
          run.end();
          co_return;
        }
        item = std::move(self.pending_.front());
        self.pending_.pop_front();
      }
      self.room_.notify_all();
      auto [error] = co_await self.channel_->async_send(
          boost::system::error_code{}, std::move(item), asio::as_tuple(use_awaitable));
      if (error) {
        std::lock_guard lock(self.mutex_);
        self.pending_.clear();
        run.end();
        co_return;
      }
    }
  }

  // With mutex_ held.
  void end_pump() {
    pumping_ = false;
    if (receiver_gone_) channel_.reset();  // the receiver went while the pump was at work
  }

  void drop_queued() {
    while (channel_->try_receive([](boost::system::error_code, Item) {})) {
    }
  }

  asio::any_io_executor executor_;
  std::optional<Channel> channel_;  // until the receiver and the pump are done with it
  // Sends come from GStreamer's threads and from destructors, which may run while the runtime
  // is torn down (context_gate.h).
  const std::shared_ptr<runtime::ContextGate> gate_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Item> pending_;
  bool pumping_ = false;
  bool receiver_gone_ = false;
  bool released_ = false;
};

// Shared by every clone of the sending ends; its end is the end of the channel.
class SenderGroup {
 public:
  explicit SenderGroup(std::shared_ptr<EventPipe> pipe) : pipe_(std::move(pipe)) {}
  SenderGroup(const SenderGroup&) = delete;
  SenderGroup& operator=(const SenderGroup&) = delete;
  ~SenderGroup() { pipe_->send(std::nullopt, /*bounded=*/false); }

  EventPipe& pipe() { return *pipe_; }

 private:
  std::shared_ptr<EventPipe> pipe_;
};

}  // namespace detail

bool EventSender::send(SessionEvent event) const {
  return group_->pipe().send(std::move(event), /*bounded=*/true);
}

void EventSender::release_waiters() const { group_->pipe().release_waiters(); }

SessionEventReceiver& SessionEventReceiver::operator=(SessionEventReceiver&& other) noexcept {
  if (this != &other) {
    disconnect();
    pipe_ = std::move(other.pipe_);
    ended_ = other.ended_;
  }
  return *this;
}

SessionEventReceiver::~SessionEventReceiver() { disconnect(); }

void SessionEventReceiver::disconnect() {
  if (auto pipe = std::exchange(pipe_, nullptr)) pipe->disconnect_receiver();
}

awaitable<std::optional<SessionEvent>> SessionEventReceiver::recv() {
  if (ended_ || !pipe_) co_return std::nullopt;
  auto [error, item] = co_await pipe_->channel().async_receive(asio::as_tuple(use_awaitable));
  if (error || !item) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(*item);
}

EventChannel make_event_channel(const asio::any_io_executor& executor) {
  auto pipe = std::make_shared<detail::EventPipe>(executor);
  return {EventSender(std::make_shared<detail::SenderGroup>(pipe)), SessionEventReceiver(pipe)};
}

}  // namespace quorin_agent::peer

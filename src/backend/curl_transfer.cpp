#include "backend/curl_transfer.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <map>

namespace quorin_agent::backend {
namespace {

using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

// One socket curl asked to have watched. curl opened it and curl closes it, after saying
// CURL_POLL_REMOVE; the descriptor only watches it and is released, never closed.
struct Watcher {
  Watcher(const Strand& strand, curl_socket_t fd) : fd(fd), descriptor(strand) {}
  ~Watcher() { stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Pending waits complete with operation_aborted.
  void stop() {
    if (descriptor.is_open()) descriptor.release();
  }

  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = CURL_POLL_NONE;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool reading = false;         // a wait for readability is pending
  bool writing = false;
};

// The state of one transfer. Every member is touched on the strand only, except in the
// destructor, which runs once nothing else refers to the transfer. Pending waits hold it alive,
// so curl never calls into a transfer that is gone.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Handler = asio::any_completion_handler<void(CURLcode)>;

  // Boost 1.81's move assignment of any_completion_handler recurses for ever: the handler is
  // only ever move-constructed.
  Transfer(Handler handler, const asio::any_io_executor& executor, CURLM* multi, CURL* easy,
           std::shared_ptr<const void> owner)
      : handler_(std::move(handler)),
        completion_executor_(executor),
        strand_(asio::make_strand(executor)),
        timer_(strand_),
        multi_(multi),
        easy_(easy),
        owner_(std::move(owner)) {}

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Dropped unfinished (its task abandoned, the runtime shutting down): curl lets go of the easy
  // handle before the handles themselves can go.
  ~Transfer() { detach(); }

  template <class CompletionHandler>
  static void start(CompletionHandler handler, CURLM* multi, CURL* easy,
                    std::shared_ptr<const void> owner) {
    const asio::any_io_executor executor = asio::get_associated_executor(handler);
    auto transfer = std::make_shared<Transfer>(Handler(std::move(handler)), executor, multi, easy,
                                               std::move(owner));
    // The type-erased handler keeps a cancellation state of its own on the task's slot; the
    // canceller goes into that state's slot, not the task's, which the state occupies.
    auto slot = transfer->handler_.get_cancellation_slot();
    if (slot.is_connected()) slot.assign(Canceller{transfer, transfer->strand_});
    asio::post(transfer->strand_, [transfer] { transfer->begin(); });
  }

 private:
  struct Canceller {
    std::weak_ptr<Transfer> transfer;
    Strand strand;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      asio::post(strand, [transfer = transfer] {
        if (auto alive = transfer.lock()) alive->finish(CURLE_ABORTED_BY_CALLBACK);
      });
    }
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    if (self == nullptr) return 0;
    return static_cast<Transfer*>(self)->watch(fd, what) ? 0 : -1;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    if (self != nullptr) static_cast<Transfer*>(self)->set_timer(timeout_ms);
    return 0;
  }

  void install_callbacks(bool on) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on ? &Transfer::on_socket : nullptr);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, on ? this : nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on ? &Transfer::on_timer : nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, on ? this : nullptr);
  }

  void begin() {
    if (finished_) return;  // cancelled before it began
    install_callbacks(true);
    // Adding asks for a timeout of 0 through on_timer, which starts the transfer at once.
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      install_callbacks(false);
      finish(CURLE_FAILED_INIT);
      return;
    }
    attached_ = true;
  }

  // The easy handle leaves the multi handle (curl says which sockets to forget before it closes
  // any), the callbacks stop pointing here, and whatever is still watched is released.
  void detach() {
    if (!attached_) return;
    attached_ = false;
    curl_multi_remove_handle(multi_, easy_);
    install_callbacks(false);
    for (auto& [fd, watcher] : watchers_) watcher->stop();
    watchers_.clear();
    timer_.cancel();
  }

  void finish(CURLcode result) {
    if (finished_) return;
    finished_ = true;
    detach();
    // The task resumes on its own executor, never inside curl or on this strand. Resuming clears
    // the task's cancellation slot, and the canceller with it, there; a cancellation emitted from
    // another thread is kept from meeting that by running the task on a strand (as select does).
    asio::post(completion_executor_,
               [handler = std::move(handler_), result]() mutable { std::move(handler)(result); });
  }

  bool watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      if (auto it = watchers_.find(fd); it != watchers_.end()) {
        it->second->stop();
        watchers_.erase(it);
      }
      return true;
    }
    auto it = watchers_.find(fd);
    if (it == watchers_.end()) {
      auto watcher = std::make_shared<Watcher>(strand_, fd);
      error_code ec;
      watcher->descriptor.assign(fd, ec);
      if (ec) return false;
      it = watchers_.emplace(fd, std::move(watcher)).first;
    }
    it->second->wanted = what;
    arm(it->second);
    return true;
  }

  void arm(const std::shared_ptr<Watcher>& watcher) {
    auto self = weak_from_this().lock();  // empty while being destroyed: nothing to wait for
    if (!self || finished_ || !watcher->descriptor.is_open()) return;
    if ((watcher->wanted & CURL_POLL_IN) != 0 && !watcher->reading) {
      watcher->reading = true;
      watcher->descriptor.async_wait(
          asio::posix::descriptor_base::wait_read,
          [self, watcher](error_code ec) { self->ready(watcher, CURL_CSELECT_IN, ec); });
    }
    if ((watcher->wanted & CURL_POLL_OUT) != 0 && !watcher->writing) {
      watcher->writing = true;
      watcher->descriptor.async_wait(
          asio::posix::descriptor_base::wait_write,
          [self, watcher](error_code ec) { self->ready(watcher, CURL_CSELECT_OUT, ec); });
    }
  }

  void ready(const std::shared_ptr<Watcher>& watcher, int direction, error_code ec) {
    const bool in = direction == CURL_CSELECT_IN;
    (in ? watcher->reading : watcher->writing) = false;
    if (finished_ || ec == asio::error::operation_aborted || !watcher->descriptor.is_open()) return;
    // curl may have changed its mind about this direction since the wait began.
    if ((watcher->wanted & (in ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
    int running = 0;
    curl_multi_socket_action(multi_, watcher->fd, direction | (ec ? CURL_CSELECT_ERR : 0),
                             &running);
    collect();
    arm(watcher);  // still wanted and not removed: keep watching
  }

  void set_timer(long timeout_ms) {
    timer_.cancel();
    if (timeout_ms < 0) return;
    auto self = weak_from_this().lock();
    if (!self) return;
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([self](error_code ec) {
      if (!ec) self->timed_out();
    });
  }

  void timed_out() {
    if (finished_) return;
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        const CURLcode result = message->data.result;
        finish(result);
        return;
      }
    }
  }

  // Destroyed last: dropping an unfinished handler destroys the awaiting task's frames, which
  // may still refer to what the other members keep alive.
  Handler handler_;
  const asio::any_io_executor completion_executor_;
  Strand strand_;
  asio::steady_timer timer_;
  std::map<curl_socket_t, std::shared_ptr<Watcher>> watchers_;
  CURLM* const multi_;
  CURL* const easy_;
  const std::shared_ptr<const void> owner_;
  bool attached_ = false;
  bool finished_ = false;
};

}  // namespace

awaitable<CURLcode> run_curl_transfer(CURLM* multi, CURL* easy, std::shared_ptr<const void> owner) {
  auto initiation = [](auto handler, CURLM* multi, CURL* easy, std::shared_ptr<const void> owner) {
    Transfer::start(std::move(handler), multi, easy, std::move(owner));
  };
  return asio::async_initiate<decltype(use_awaitable), void(CURLcode)>(
      std::move(initiation), use_awaitable, multi, easy, std::move(owner));
}

}  // namespace quorin_agent::backend
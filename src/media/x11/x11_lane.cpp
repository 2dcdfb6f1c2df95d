#include "media/x11/x11_lane.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <system_error>

#include "runtime/select.h"
#include "runtime/thread_name.h"

namespace quorin_agent::media::x11 {

namespace {

// Per-runtime state hung on the runtime's execution context, where every lane of it finds it.
class UnansweredConnectsService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit UnansweredConnectsService(asio::execution_context& context) : service(context) {}
  // Shared, since a lane's thread may outlive the runtime while its connect waits.
  const UnansweredConnects count = std::make_shared<std::atomic<int>>(0);

 private:
  void shutdown() override {}
};

}  // namespace

UnansweredConnects unanswered_connects_of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<UnansweredConnectsService>(context).count;
}

bool LaneJob::enter_connect() {
  std::lock_guard lock(mutex_);
  if (abandoned_) return false;
  stage_ = LaneStage::Connecting;
  return true;
}

void LaneJob::leave_connect() {
  std::lock_guard lock(mutex_);
  if (counted_) {
    --*unanswered_;
    counted_ = false;
  }
  stage_ = LaneStage::Requesting;
}

bool LaneJob::enter_request(int fd) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return false;
  stage_ = LaneStage::Requesting;
  fd_ = fd;
  return true;
}

void LaneJob::leave_request() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

LaneStage LaneJob::abandon() {
  std::lock_guard lock(mutex_);
  if (stage_ == LaneStage::Finished) return stage_;
  abandoned_ = true;
  // The body clears fd_ under this mutex before its connection can close, so the descriptor is
  // still the connection's own here.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (stage_ == LaneStage::Connecting && !counted_) {
    ++*unanswered_;
    counted_ = true;
  }
  return stage_;
}

void LaneJob::run_on_lane() {
  bool run = false;
  {
    std::lock_guard lock(mutex_);
    run = !abandoned_;
    if (run) stage_ = LaneStage::Requesting;
  }
  if (run) execute();
  {
    std::lock_guard lock(mutex_);
    stage_ = LaneStage::Finished;
    fd_ = -1;
    if (counted_) {  // the body threw inside its connect
      --*unanswered_;
      counted_ = false;
    }
  }
  finished_.set();
}

Lane::Lane(UnansweredConnects unanswered, std::string name)
    : unanswered_(std::move(unanswered)),
      name_(std::move(name)),
      shared_(std::make_shared<Shared>()) {}

Lane::~Lane() {
  std::shared_ptr<LaneJob> pending;
  std::shared_ptr<LaneJob> running;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    pending = std::move(shared_->pending);
    running = shared_->running;
  }
  shared_->wake.notify_all();
  if (pending) pending->abandon();
  if (running) running->abandon();
  if (!thread_.joinable()) return;
  // A running job ends by itself: at once when its socket was shut down, or when the X server
  // answers its connect. Its thread owns what it uses.
  if (running) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool Lane::submit(std::shared_ptr<LaneJob> job) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(lane_main, shared_, name_);
    } catch (const std::system_error&) {
      return false;
    }
  }
  std::shared_ptr<LaneJob> replaced;  // abandoned while queued; never runs
  {
    std::lock_guard lock(shared_->mutex);
    replaced = std::exchange(shared_->pending, std::move(job));
  }
  shared_->wake.notify_one();
  return true;
}

void Lane::lane_main(std::shared_ptr<Shared> shared, std::string name) {
  runtime::name_this_thread(name);
  // A job cut short has its socket shut down, and xcb writes the requests it still holds on the
  // job's next call: that write must fail with EPIPE here rather than raise SIGPIPE, whose
  // default action ends the whole process. Blocked, the signal stays pending on this thread only.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::unique_lock lock(shared->mutex);
  while (true) {
    shared->wake.wait(lock, [&] { return shared->closing || shared->pending; });
    if (!shared->pending) return;
    std::shared_ptr<LaneJob> job = std::move(shared->pending);
    shared->running = job;
    lock.unlock();
    job->run_on_lane();
    lock.lock();
    shared->running.reset();
    lock.unlock();
    job.reset();  // an abandoned job's connection closes here, outside the lock
    lock.lock();
  }
}

awaitable<std::optional<LaneFailure>> Lane::await_job(std::shared_ptr<LaneJob> job,
                                                      std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto woke = co_await runtime::select(job->finished().wait(), timer.async_wait(use_awaitable));
  if (woke.index() == 1) {
    const LaneStage stage = job->abandon();
    if (stage != LaneStage::Finished) co_return LaneFailure{stage, {}};
  }
  if (job->thrown()) co_return LaneFailure{LaneStage::Finished, *job->thrown()};
  co_return std::nullopt;
}

}  // namespace quorin_agent::media::x11

// media/x11/: the X11 connection handles and job lanes that capture and input share.
// May use: core/, runtime/.

// A thread of its own for one X11 client's blocking calls (a screen capturer's, an input
// injector's), with a time limit on each job, so that no runtime worker ever waits on the X server.
//
// A job runs on the lane while the awaiting task waits for it or for its limit, whichever comes
// first. A job past its limit is abandoned, never waited for: the awaiting task goes on, and the
// job ends on the lane by itself. A job blocked on its connection's socket has the socket shut
// down, which ends the blocked read or write with a connection error (the lane's thread blocks
// SIGPIPE, so a later write fails too instead of ending the process); a job inside xcb_connect
// cannot be reached (xcb has no socket to give before the connect returns) and ends when the
// server answers or goes away, so it is counted as unanswered until then. Everything a job
// touches is owned by the job or shared with the lane's thread, so nothing is freed under it.
// Jobs run one at a time, in the order they were submitted; one abandoned while still queued
// never runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/asio.h"
#include "runtime/event.h"

namespace quorin_agent::media::x11 {

// How long one connect or job may take before it counts as failed: about a hundred times a 4K
// grab (18 ms here) and far more than an input message takes, yet short enough that a session's
// stop, which may wait for a job in flight, answers within a few seconds when the X server stops
// answering.
inline constexpr std::chrono::milliseconds kX11TimeLimit{2000};

// Connects that ran past their limit and have not returned yet, shared by every lane of one
// runtime: while one is waiting, the X server is not answering and a further connect would only
// hold another thread.
using UnansweredConnects = std::shared_ptr<std::atomic<int>>;

// The count kept for the runtime (the execution context) that `executor` belongs to.
UnansweredConnects unanswered_connects_of(const asio::any_io_executor& executor);

// Where a job stands.
enum class LaneStage { Queued, Connecting, Requesting, Finished };

// One job, shared by the lane's thread that runs it and the task that awaits it.
class LaneJob {
 public:
  explicit LaneJob(UnansweredConnects unanswered) : unanswered_(std::move(unanswered)) {}
  virtual ~LaneJob() = default;
  LaneJob(const LaneJob&) = delete;
  LaneJob& operator=(const LaneJob&) = delete;

  // Called by the job's body, on the lane. Each returns false when the job has been abandoned
  // already; the body then gives up.
  bool enter_connect();
  void leave_connect();
  // From here on the body may block on `fd`, its connection's socket.
  bool enter_request(int fd);
  // The body is done with the socket (before its connection may be closed).
  void leave_request();

  // Called by the awaiting side when the limit has passed: the stage the job was in, or
  // Finished when it finished after all (its result is then there to take).
  LaneStage abandon();

  // Runs the body unless the job was abandoned while queued; then wakes the awaiting side.
  void run_on_lane();
  runtime::Event& finished() { return finished_; }
  // The text of an exception that escaped the body.
  const std::optional<std::string>& thrown() const { return thrown_; }

 protected:
  virtual void execute() = 0;
  std::optional<std::string> thrown_;

 private:
  std::mutex mutex_;
  LaneStage stage_ = LaneStage::Queued;
  bool abandoned_ = false;
  int fd_ = -1;           // the socket to shut down, while the body may block on it
  bool counted_ = false;  // abandoned inside a connect: counted in unanswered_
  UnansweredConnects unanswered_;
  runtime::Event finished_;
};

namespace detail {
template <class F, class R>
class TypedLaneJob final : public LaneJob {
 public:
  TypedLaneJob(F body, UnansweredConnects unanswered)
      : LaneJob(std::move(unanswered)), body_(std::move(body)) {}
  // Only after finished() is set.
  R take() { return std::move(*result_); }

 private:
  void execute() override {
    try {
      result_.emplace(body_(static_cast<LaneJob&>(*this)));
    } catch (const std::exception& e) {
      thrown_ = e.what();
    } catch (...) {
      thrown_ = "unknown exception";
    }
  }
  F body_;
  std::optional<R> result_;
};
}  // namespace detail

// Why a job gave no result: it ran past its limit (`stage` says where it was) or it threw
// (`stage` is Finished and `thrown` holds the exception's text).
struct LaneFailure {
  LaneStage stage = LaneStage::Finished;
  std::string thrown;
};

class Lane {
 public:
  // `name` names the lane's thread (at most 15 characters are kept), for profilers and debuggers.
  Lane(UnansweredConnects unanswered, std::string name);
  // Never blocks: an idle thread is joined; a thread still busy with an (abandoned) job is left to
  // end by itself.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  const UnansweredConnects& unanswered() const { return unanswered_; }

  // Runs `body(LaneJob&)` on the lane and yields its result, or the failure when it did not
  // finish within `limit`. One job at a time is awaited; a job submitted while an abandoned one
  // still runs waits behind it, within its own limit.
  template <class F>
  awaitable<std::expected<std::invoke_result_t<F&, LaneJob&>, LaneFailure>> run(
      F body, std::chrono::milliseconds limit) {
    using R = std::invoke_result_t<F&, LaneJob&>;
    auto job = std::make_shared<detail::TypedLaneJob<F, R>>(std::move(body), unanswered_);
    if (!submit(job)) {
      co_return std::unexpected(LaneFailure{LaneStage::Finished, "cannot start the lane's thread"});
    }
    auto failure = co_await await_job(job, limit);
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return job->take();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<LaneJob> pending;
    std::shared_ptr<LaneJob> running;
    bool closing = false;
  };

  // False when the lane's thread cannot be started.
  bool submit(std::shared_ptr<LaneJob> job);
  static awaitable<std::optional<LaneFailure>> await_job(std::shared_ptr<LaneJob> job,
                                                         std::chrono::milliseconds limit);
  static void lane_main(std::shared_ptr<Shared> shared, std::string name);

  UnansweredConnects unanswered_;
  std::string name_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;  // started with the first job
};

}  // namespace quorin_agent::media::x11

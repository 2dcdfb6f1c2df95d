// InputInjector: the XTEST backend driven from the runtime through an X11 lane of its own.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "media/input/input.h"
#include "media/input/perform.h"
#include "media/input/xtest.h"
#include "media/x11/x11_lane.h"

namespace quorin_agent::media::input {

namespace {

using media::x11::LaneFailure;
using media::x11::LaneJob;
using media::x11::LaneStage;

// The injector's backend. Only the jobs on the lane touch it, one after the other, so it needs no
// lock; each job shares it, so an abandoned job never outlives what it uses.
struct Slot {
  std::unique_ptr<XTestBackend> backend;
};

}  // namespace

struct InputInjector::Core {
  Core(asio::any_io_executor executor, media::x11::UnansweredConnects unanswered,
       std::int32_t width, std::int32_t height)
      : executor(std::move(executor)),
        lane(std::move(unanswered), "x11-input"),
        width(width),
        height(height) {}

  asio::any_io_executor executor;  // where the release at the end runs
  media::x11::Lane lane;
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  std::int32_t width;
  std::int32_t height;
  // The last job left a working connection in the slot. Read and written by the awaiting side
  // only, one dispatch at a time.
  bool connected = false;
};

namespace {

using Core = InputInjector::Core;

const std::string kLimitText = std::to_string(media::x11::kX11TimeLimit.count()) + " ms";

const std::string kRequestTimedOut = "XTEST request timed out after " + kLimitText;
const std::string kConnectTimedOut = "X11 connect timed out after " + kLimitText;
const std::string kConnectSkipped =
    "X11 connect skipped: an earlier connect has had no answer from the X server for over " +
    kLimitText;

// What an abandoned job's body gives up with; nobody is waiting for it any more.
const std::string kAbandoned = "X11 job abandoned after its time limit";

// Why a job gave no result.
std::string lane_failure_text(const LaneFailure& failure) {
  switch (failure.stage) {
    case LaneStage::Queued:
      return kRequestTimedOut + " behind an earlier X11 request still unanswered";
    case LaneStage::Connecting:
      return kConnectTimedOut;
    case LaneStage::Requesting:
      return kRequestTimedOut;
    case LaneStage::Finished:
      break;
  }
  return "input job failed: " + failure.thrown;
}

AgentError initialisation_failed(const std::string& why) {
  return AgentError::internal("input backend initialisation failed: " + why);
}

AgentError reconnect_failed(const std::string& why) {
  return AgentError::internal("input backend reconnect failed: " + why);
}

// On the lane: connects and opens a backend into `slot`, taking over what a lost one there still
// holds. On failure `slot` is left as it was.
std::expected<void, std::string> open_backend(LaneJob& job, Slot& slot) {
  if (!job.enter_connect()) return std::unexpected(kAbandoned);
  auto display = media::x11::open_display();
  job.leave_connect();
  if (!display) return std::unexpected(display.error());
  // From here an abandoned job has its socket shut down, which ends its wait for a reply.
  if (!job.enter_request(xcb_get_file_descriptor(display->connection.get()))) {
    return std::unexpected(kAbandoned);
  }
  auto backend = XTestBackend::open(*display);
  // Before the connection can close: on failure it is still in `display`.
  job.leave_request();
  if (!backend) return std::unexpected(backend.error());
  if (slot.backend) (*backend)->take_over(*slot.backend);
  slot.backend = std::move(*backend);
  return {};
}

struct Outcome {
  Result<void> result;
  bool connected = false;
};

// On the lane: one message, on the backend in `slot` or on a new one when there is none that
// works.
Outcome perform_in(LaneJob& job, Slot& slot, const InputMessage& message, std::int32_t width,
                   std::int32_t height) {
  if (!slot.backend || slot.backend->broken()) {
    if (auto opened = open_backend(job, slot); !opened) {
      return {std::unexpected(reconnect_failed(opened.error())), false};
    }
  }
  XTestBackend& backend = *slot.backend;
  if (!job.enter_request(backend.socket())) {
    return {std::unexpected(AgentError::internal(kAbandoned)), false};
  }
  auto performed = perform(backend, message, width, height);
  job.leave_request();
  return {std::move(performed), !backend.broken()};
}

// On the lane: lets go of what the viewer holds, reconnecting first when the connection was lost
// with something held and `may_connect`; then closes the connection.
bool let_go(LaneJob& job, Slot& slot, bool may_connect) {
  if (!slot.backend) return true;
  if (slot.backend->broken() && may_connect && slot.backend->holds_anything()) {
    (void)open_backend(job, slot);
  }
  if (!slot.backend->broken() && job.enter_request(slot.backend->socket())) {
    slot.backend->release_all();
    job.leave_request();
  }
  slot.backend.reset();
  return true;
}

awaitable<void> release_on_lane(std::unique_ptr<Core> core) {
  const bool may_connect = core->lane.unanswered()->load() == 0;
  auto body = [slot = core->slot, may_connect](LaneJob& job) {
    return let_go(job, *slot, may_connect);
  };
  // Past the limit the job is abandoned like any other; the lane goes with the core.
  (void)co_await core->lane.run(std::move(body), media::x11::kX11TimeLimit);
}

// Hands the core to a task of its runtime, which lets go of what is held on the lane.
void release(std::unique_ptr<Core> core) {
  if (!core) return;
  auto executor = core->executor;
  asio::co_spawn(executor, release_on_lane(std::move(core)), asio::detached);
}

// An unknown key code fails before anything reaches the lane.
Result<void> check_key_code(const InputMessage& message) {
  if (const auto* key = std::get_if<InputMessage::Key>(&message.value)) {
    if (auto mapped = map_key_code(key->code); !mapped) return std::unexpected(mapped.error());
  }
  return {};
}

}  // namespace

awaitable<Result<InputInjector>> InputInjector::create(asio::any_io_executor runtime,
                                                       std::uint32_t width, std::uint32_t height) {
  auto executor = co_await asio::this_coro::executor;
  auto unanswered = media::x11::unanswered_connects_of(runtime);
  auto core =
      std::make_unique<Core>(std::move(executor), std::move(unanswered),
                             static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  // A connect while an earlier one waits for the X server would only wait as well.
  if (core->lane.unanswered()->load() != 0) {
    co_return std::unexpected(initialisation_failed(kConnectSkipped));
  }
  auto body = [slot = core->slot](LaneJob& job) { return open_backend(job, *slot); };
  auto opened = co_await core->lane.run(std::move(body), media::x11::kX11TimeLimit);
  if (!opened) co_return std::unexpected(initialisation_failed(lane_failure_text(opened.error())));
  if (!*opened) co_return std::unexpected(initialisation_failed(opened->error()));
  core->connected = true;
  co_return InputInjector(std::move(core));
}

InputInjector::InputInjector(std::unique_ptr<Core> core) : core_(std::move(core)) {}

InputInjector::InputInjector(InputInjector&&) noexcept = default;

InputInjector& InputInjector::operator=(InputInjector&& other) noexcept {
  if (this != &other) {
    release(std::move(core_));
    core_ = std::move(other.core_);
  }
  return *this;
}

InputInjector::~InputInjector() { release(std::move(core_)); }

awaitable<Result<void>> InputInjector::dispatch(InputMessage message) {
  if (!core_) co_return std::unexpected(AgentError::internal("input injector moved from"));
  if (auto checked = check_key_code(message); !checked) co_return checked;
  Core& core = *core_;
  if (!core.connected && core.lane.unanswered()->load() != 0) {
    co_return std::unexpected(reconnect_failed(kConnectSkipped));
  }
  auto body = [slot = core.slot, message = std::move(message), width = core.width,
               height = core.height](LaneJob& job) {
    return perform_in(job, *slot, message, width, height);
  };
  auto outcome = co_await core.lane.run(std::move(body), media::x11::kX11TimeLimit);
  if (!outcome) {
    core.connected = false;
    const LaneFailure& failure = outcome.error();
    const std::string text = lane_failure_text(failure);
    co_return std::unexpected(failure.stage == LaneStage::Connecting ? reconnect_failed(text)
                                                                     : AgentError::internal(text));
  }
  core.connected = outcome->connected;
  co_return std::move(outcome->result);
}

}  // namespace quorin_agent::media::input

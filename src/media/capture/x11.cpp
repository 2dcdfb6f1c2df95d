#include "media/capture/x11.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "media/x11/shm_segment.h"
#include "media/x11/x11_image.h"
#include "media/x11/xcb_handles.h"

namespace quorin_agent::media::capture {

struct X11Capturer::State {
  enum class Path { Undecided, Shm, GetImage };

  media::x11::XcbConnection connection;
  xcb_window_t root = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Chosen at the connection's first grab.
  Path path = Path::Undecided;
  // Attached to `connection`, so declared after it: it goes first.
  media::x11::ShmSegment segment;

  void disconnect() {
    segment = {};
    connection.reset();
    path = Path::Undecided;
  }
};

namespace {

using State = X11Capturer::State;
using media::x11::LaneFailure;
using media::x11::LaneJob;
using media::x11::LaneStage;
using media::x11::UnansweredConnects;
using Clock = std::chrono::steady_clock;
using Outcome = std::pair<std::unique_ptr<State>, Result<CapturedFrame>>;
using Path = State::Path;

constexpr std::string_view kTarget = "quorin_agent::capture";
constexpr const char* kNoShmVariable = "QUORIN_X11_NO_SHM";

const std::string kLimitText = std::to_string(media::x11::kX11TimeLimit.count()) + " ms";

// What an abandoned job's body gives up with; nobody is waiting for it any more.
AgentError abandoned() { return AgentError::internal("X11 job abandoned after its time limit"); }

AgentError timed_out(LaneStage stage) {
  switch (stage) {
    case LaneStage::Queued:
      return AgentError::internal("X11 capture timed out after " + kLimitText +
                                  " behind an earlier X11 request still unanswered");
    case LaneStage::Connecting:
      return AgentError::internal("X11 connect timed out after " + kLimitText);
    case LaneStage::Requesting:
    case LaneStage::Finished:
      break;
  }
  return AgentError::internal("X11 GetImage timed out after " + kLimitText);
}

AgentError lane_error(const LaneFailure& failure) {
  if (failure.stage == LaneStage::Finished) {
    return AgentError::internal("X11 capture job failed: " + failure.thrown);
  }
  return timed_out(failure.stage);
}

// A connect while an earlier one waits for the X server would only wait as well.
Result<void> refuse_while_unanswered(const UnansweredConnects& unanswered) {
  if (unanswered->load() == 0) return {};
  return std::unexpected(AgentError::internal(
      "X11 connect skipped: an earlier connect has had no answer from the X server for over " +
      kLimitText));
}

Result<void> connect_x11_screen(State& state) {
  auto opened = media::x11::open_display();
  if (!opened) {
    return std::unexpected(AgentError::internal(
        "X11 connect failed (no display / not running under X?): " + opened.error()));
  }
  const xcb_screen_t* screen = media::x11::screen_of(opened->connection.get(), opened->screen);
  if (screen == nullptr) {
    // The new connection closes here; the one held before stays.
    return std::unexpected(AgentError::internal("X11 screen index out of range"));
  }
  state.disconnect();
  state.root = screen->root;
  state.width = screen->width_in_pixels;
  state.height = screen->height_in_pixels;
  state.connection = std::move(opened->connection);
  return {};
}

// Connects `state` inside `job`, so that a connect past the time limit is known as one.
Result<void> connect_in(LaneJob& job, State& state) {
  if (!job.enter_connect()) return std::unexpected(abandoned());
  auto connected = connect_x11_screen(state);
  job.leave_connect();
  return connected;
}

std::uint64_t elapsed_us(const std::optional<Clock::time_point>& start) {
  if (!start) return 0;
  auto elapsed = Clock::now() - *start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Whether the X server runs on this machine and so can reach a segment of ours: a local socket,
// or TCP to a loopback address.
bool connection_is_local(xcb_connection_t* c) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(xcb_get_file_descriptor(c), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return false;
  }
  switch (peer.ss_family) {
    case AF_UNIX:
      return true;
    case AF_INET: {
      const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
      return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    case AF_INET6: {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
      return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) != 0 ||
             (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) != 0 && in6.sin6_addr.s6_addr[12] == 127);
    }
    default:
      return false;
  }
}

// Why the connection cannot use MIT-SHM, or nothing when it can.
std::optional<std::string> shm_unusable(xcb_connection_t* c, bool shm_allowed) {
  if (!shm_allowed) return std::string(kNoShmVariable) + "=1";
  if (!connection_is_local(c)) return "the X server is not on this machine";
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_shm_id);
  if (extension == nullptr || extension->present == 0) return "the X server offers no MIT-SHM";
  return std::nullopt;
}

void log_get_image(std::string_view reason) {
  log::info(kTarget, "X11 capture via core GetImage", {log::text("reason", reason)});
}

// Size changes of the screen arrive as ConfigureNotify events of the root window, read along
// with the grabs' replies.
void watch_size(State& state, xcb_connection_t* c) {
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, state.root, XCB_CW_EVENT_MASK, &mask);
}

// Picks the path for a connection's grabs and says which.
void choose_path(State& state, xcb_connection_t* c, bool shm_allowed) {
  watch_size(state, c);
  if (auto reason = shm_unusable(c, shm_allowed)) {
    state.path = Path::GetImage;
    log_get_image(*reason);
    return;
  }
  state.path = Path::Shm;
  log::info(kTarget, "X11 capture via MIT-SHM");
}

// Takes in the size changes already received (no I/O, so a lost server is noticed by the grab
// itself); true when the size is now another.
bool follow_size_changes(State& state, xcb_connection_t* c) {
  std::uint32_t width = state.width, height = state.height;
  while (media::x11::XcbReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(c)}) {
    if ((event->response_type & 0x7f) != XCB_CONFIGURE_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
    if (notify->window != state.root) continue;
    width = notify->width;
    height = notify->height;
  }
  if (width == state.width && height == state.height) return false;
  state.width = width;
  state.height = height;
  log::info(kTarget, "X11 screen size changed",
            {log::num("width", width), log::num("height", height)});
  return true;
}

// A segment of the frame's size, made anew when the size changed; when the server will not
// attach one, the connection's grabs go through core GetImage from then on.
Result<void> ensure_segment(State& state, xcb_connection_t* c, std::size_t bytes) {
  if (state.segment && state.segment.size() == bytes) return {};
  state.segment = {};
  auto attached = media::x11::ShmSegment::attach(c, bytes);
  if (!attached) {
    if (int code = xcb_connection_has_error(c); code != 0) {
      return std::unexpected(AgentError::internal("X11 GetImage request failed: " +
                                                  media::x11::connection_error_text(code)));
    }
    state.path = Path::GetImage;
    log_get_image("shared-memory segment not attached: " + attached.error());
    return {};
  }
  state.segment = std::move(*attached);
  log::debug(kTarget, "X11 shared-memory segment attached",
             {log::num("width", state.width), log::num("height", state.height)});
  return {};
}

// One image of the screen at the size `state` knows, in a buffer of `pool`.
Result<std::shared_ptr<PageBuffer>> take_image(State& state, xcb_connection_t* c, FramePool& pool) {
  const media::x11::ImageArea area{state.root, state.width, state.height};
  auto buffer = pool.acquire(area.bytes());
  if (!buffer) return std::unexpected(buffer.error());
  if (state.path == Path::Shm) {
    if (auto ready = ensure_segment(state, c, area.bytes()); !ready) {
      return std::unexpected(ready.error());
    }
  }
  auto taken = state.path == Path::Shm
                   ? media::x11::shm_get_image(c, area, state.segment, (*buffer)->data())
                   : media::x11::get_image(c, area, (*buffer)->data());
  if (!taken) return std::unexpected(taken.error());
  return buffer;
}

// One grab on the connection of `state`, into a buffer of `pool`.
Result<CapturedFrame> request_image(State& state, xcb_connection_t* c, bool shm_allowed,
                                    FramePool& pool,
                                    const std::optional<Clock::time_point>& start) {
  if (state.path == Path::Undecided) choose_path(state, c, shm_allowed);
  follow_size_changes(state, c);
  auto buffer = take_image(state, c, pool);
  // A size change that arrived with the answer came before the grab: a screen that shrank
  // refused it, one that grew gave only its old part. Either way the grab is made again at the
  // new size.
  if (xcb_connection_has_error(c) == 0 && follow_size_changes(state, c)) {
    buffer = take_image(state, c, pool);
  }
  if (!buffer) return std::unexpected(buffer.error());
  const std::uint8_t* pixels = (*buffer)->data();
  const std::size_t size = (*buffer)->size();
  return CapturedFrame{SharedBytes(std::move(*buffer), pixels, size), elapsed_us(start),
                       state.width, state.height, state.width * 4};
}

Result<CapturedFrame> grab(LaneJob& job, State& state, bool shm_allowed, FramePool& pool,
                           const std::optional<Clock::time_point>& start) {
  if (!state.connection) {
    if (auto connected = connect_in(job, state); !connected) {
      return std::unexpected(connected.error());
    }
  }
  if (!state.connection) {
    return std::unexpected(AgentError::internal("X11 connection missing; call start first"));
  }
  xcb_connection_t* c = state.connection.get();
  // From here an abandoned grab has its socket shut down, which ends its wait for the reply.
  if (!job.enter_request(xcb_get_file_descriptor(c))) return std::unexpected(abandoned());
  auto frame = request_image(state, c, shm_allowed, pool, start);
  job.leave_request();
  return frame;
}

// Set to 1, the variable keeps the capturer on core GetImage.
bool shm_allowed_by_environment() {
  const char* value = std::getenv(kNoShmVariable);
  return value == nullptr || std::string_view(value) != "1";
}

}  // namespace

std::unique_ptr<ScreenCapturer> X11Capturer::create(asio::any_io_executor runtime) {
  return std::make_unique<X11Capturer>(std::move(runtime));
}

X11Capturer::X11Capturer(asio::any_io_executor runtime)
    : shm_allowed_(shm_allowed_by_environment()),
      state_(std::make_unique<State>()),
      lane_(media::x11::unanswered_connects_of(runtime), "x11-capture") {}

X11Capturer::~X11Capturer() = default;

awaitable<Result<void>> X11Capturer::start(CaptureSettings /*settings*/) {
  start_ = Clock::now();
  shm_allowed_ = shm_allowed_by_environment();
  if (auto refused = refuse_while_unanswered(lane_.unanswered()); !refused) co_return refused;
  auto body = [](LaneJob& job) {
    auto fresh = std::make_unique<State>();
    auto connected = connect_in(job, *fresh);
    return std::make_pair(std::move(fresh), std::move(connected));
  };
  auto outcome = co_await lane_.run(std::move(body), media::x11::kX11TimeLimit);
  if (!outcome) {
    const LaneStage stage = outcome.error().stage;
    // Whatever the connect was doing when its time ran out, it was connecting.
    co_return std::unexpected(stage == LaneStage::Requesting ? timed_out(LaneStage::Connecting)
                                                             : lane_error(outcome.error()));
  }
  // On failure the capturer keeps the connection it had.
  if (!outcome->second) co_return std::unexpected(outcome->second.error());
  state_ = std::move(outcome->first);
  co_return Result<void>{};
}

awaitable<Result<CapturedFrame>> X11Capturer::capture_frame() {
  if (!state_->connection) {
    if (auto refused = refuse_while_unanswered(lane_.unanswered()); !refused) {
      co_return std::unexpected(refused.error());
    }
  }
  // The job owns the state until it hands it back; an abandoned job keeps it (and closes its
  // connection), and the next grab connects anew.
  auto body = [state = std::exchange(state_, std::make_unique<State>()), start = start_,
               shm = shm_allowed_, pool = pool_](LaneJob& job) mutable -> Outcome {
    auto frame = grab(job, *state, shm, pool, start);
    return {std::move(state), std::move(frame)};
  };
  auto outcome = co_await lane_.run(std::move(body), media::x11::kX11TimeLimit);
  if (!outcome) co_return std::unexpected(lane_error(outcome.error()));
  state_ = std::move(outcome->first);
  co_return std::move(outcome->second);
}

awaitable<Result<void>> X11Capturer::stop() {
  state_->disconnect();
  start_.reset();
  co_return Result<void>{};
}

}  // namespace quorin_agent::media::capture

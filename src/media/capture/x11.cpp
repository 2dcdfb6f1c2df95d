#include "media/capture/x11.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "media/x11/xcb_handles.h"

namespace quorin_agent::media::capture {

struct X11Capturer::State {
  x11::XcbConnection connection;
  xcb_window_t root = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

namespace {

using State = X11Capturer::State;
using x11::LaneFailure;
using x11::LaneJob;
using x11::LaneStage;
using x11::UnansweredConnects;
using Clock = std::chrono::steady_clock;
using Outcome = std::pair<std::unique_ptr<State>, Result<CapturedFrame>>;

const std::string kLimitText = std::to_string(x11::kX11TimeLimit.count()) + " ms";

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
  auto opened = x11::open_display();
  if (!opened) {
    return std::unexpected(AgentError::internal(
        "X11 connect failed (no display / not running under X?): " + opened.error()));
  }
  const xcb_screen_t* screen = x11::screen_of(opened->connection.get(), opened->screen);
  if (screen == nullptr) {
    // The new connection closes here; the one held before stays.
    return std::unexpected(AgentError::internal("X11 screen index out of range"));
  }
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

// Copies `pixels` 32-bit pixels with the fourth byte of each set to 255.
void copy_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  std::memcpy(dst, src, pixels * 4);
  constexpr std::uint32_t kAlpha =
      std::endian::native == std::endian::little ? 0xff000000u : 0x000000ffu;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t p;
    std::memcpy(&p, dst + i * 4, 4);
    p |= kAlpha;
    std::memcpy(dst + i * 4, &p, 4);
  }
}

// One GetImage round trip on the connection of `state`.
Result<CapturedFrame> request_image(const State& state, xcb_connection_t* c,
                                    const std::optional<Clock::time_point>& start) {
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, state.root, 0, 0,
                              static_cast<std::uint16_t>(state.width),
                              static_cast<std::uint16_t>(state.height), 0xffffffffu);
  if (int code = xcb_connection_has_error(c); code != 0) {
    return std::unexpected(
        AgentError::internal("X11 GetImage request failed: " + x11::connection_error_text(code)));
  }
  xcb_generic_error_t* raw_error = nullptr;
  x11::XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(c, cookie, &raw_error));
  x11::XcbError error(raw_error);
  if (!reply || error) {
    return std::unexpected(AgentError::internal("X11 GetImage reply failed: " +
                                                x11::round_trip_error_text(c, error.get())));
  }
  const std::uint64_t expected = std::uint64_t{state.width} * state.height * 4;
  const int length = xcb_get_image_data_length(reply.get());
  if (length < 0 || static_cast<std::uint64_t>(length) < expected) {
    return std::unexpected(AgentError::internal(
        "X11 GetImage returned " + std::to_string(length) + " bytes for a " +
        std::to_string(state.width) + "x" + std::to_string(state.height) + " frame; expected " +
        std::to_string(expected) + " (non-32bpp visual not supported in V1)"));
  }
  std::vector<std::uint8_t> data(expected);
  copy_opaque(xcb_get_image_data(reply.get()), data.data(), expected / 4);
  return CapturedFrame{SharedBytes(std::move(data)), elapsed_us(start), state.width, state.height,
                       state.width * 4};
}

Result<CapturedFrame> grab(LaneJob& job, State& state,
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
  auto frame = request_image(state, c, start);
  job.leave_request();
  return frame;
}

}  // namespace

std::unique_ptr<ScreenCapturer> X11Capturer::create(asio::any_io_executor runtime) {
  return std::make_unique<X11Capturer>(std::move(runtime));
}

X11Capturer::X11Capturer(asio::any_io_executor runtime)
    : state_(std::make_unique<State>()), lane_(x11::unanswered_connects_of(runtime)) {}

X11Capturer::~X11Capturer() = default;

awaitable<Result<void>> X11Capturer::start(CaptureSettings /*settings*/) {
  start_ = Clock::now();
  if (auto refused = refuse_while_unanswered(lane_.unanswered()); !refused) co_return refused;
  auto body = [](LaneJob& job) {
    auto fresh = std::make_unique<State>();
    auto connected = connect_in(job, *fresh);
    return std::make_pair(std::move(fresh), std::move(connected));
  };
  auto outcome = co_await lane_.run(std::move(body), x11::kX11TimeLimit);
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
  auto body = [state = std::exchange(state_, std::make_unique<State>()),
               start = start_](LaneJob& job) mutable -> Outcome {
    auto frame = grab(job, *state, start);
    return {std::move(state), std::move(frame)};
  };
  auto outcome = co_await lane_.run(std::move(body), x11::kX11TimeLimit);
  if (!outcome) co_return std::unexpected(lane_error(outcome.error()));
  state_ = std::move(outcome->first);
  co_return std::move(outcome->second);
}

awaitable<Result<void>> X11Capturer::stop() {
  state_->connection.reset();
  start_.reset();
  co_return Result<void>{};
}

}  // namespace quorin_agent::media::capture

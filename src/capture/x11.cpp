/*
 * Grabs whole-screen frames from X11 for X11Capturer. The capturer's State (connection, root
 * window, screen size, start instant) is moved out of the object into a job on the blocking
 * executor, grab runs there, and the job hands the State back so capture_frame can put it in place
 * again. start records the instant and connects, grab connects lazily when no connection is held,
 * and stop drops both. Each frame is one Z-pixmap GetImage of the root window, copied out with its
 * fourth byte forced to 255.
 */
#include "capture/x11.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "capture/xcb_handles.h"

namespace quorin_agent::capture {

// Width and height are set only when a connection opens, so a screen resized later keeps its old
// size here until a new connection is made.
struct X11Capturer::State {
  x11::XcbConnection connection;
  std::optional<std::chrono::steady_clock::time_point> start;
  xcb_window_t root = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

namespace {

using State = X11Capturer::State;

// Opens the display named by the environment and reads the default screen's root and size. State
// changes only on success: on either failure the earlier connection and fields stay as they were.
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

// Microseconds since start(); 0 while no start instant is held, that is, before start() or after
// stop().
std::uint64_t elapsed_us(const std::optional<std::chrono::steady_clock::time_point>& start) {
  if (!start) return 0;
  auto elapsed = std::chrono::steady_clock::now() - *start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Copies `pixels` 32-bit pixels with the fourth byte of each set to 255.
void copy_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  std::memcpy(dst, src, pixels * 4);
  // The fourth byte of a pixel is the high byte of the word on little-endian and the low byte on
  // big-endian. Example on little-endian: bytes 10 20 30 00 load as 0x00302010, the OR gives
  // 0xff302010, which stores back as 10 20 30 ff.
  constexpr std::uint32_t kAlpha =
      std::endian::native == std::endian::little ? 0xff000000u : 0x000000ffu;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t p;
    // Copying through a local word avoids unaligned or type-punned loads from the byte buffer.
    std::memcpy(&p, dst + i * 4, 4);
    p |= kAlpha;
    std::memcpy(dst + i * 4, &p, 4);
  }
}

Result<CapturedFrame> grab(State& state) {
  // A capturer used without start(), or one whose failed job left an empty State behind, connects
  // here.
  if (!state.connection) {
    if (auto connected = connect_x11_screen(state); !connected) {
      return std::unexpected(connected.error());
    }
  }
  if (!state.connection) {
    return std::unexpected(AgentError::internal("X11 connection missing; call start first"));
  }
  xcb_connection_t* c = state.connection.get();
  // The whole root from (0,0) with every plane; the size is cast to 16 bits to match the request's
  // fields.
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
  // A null reply and a returned protocol error are both treated as failure.
  if (!reply || error) {
    return std::unexpected(AgentError::internal("X11 GetImage reply failed: " +
                                                x11::round_trip_error_text(c, error.get())));
  }
  // Computed in 64 bits at 4 bytes per pixel: a 1920 × 1080 screen needs 8,294,400 bytes. A
  // shorter reply, such as one from a 2-byte-per-pixel layout, is refused; a longer one is cut to
  // this size.
  const std::uint64_t expected = std::uint64_t{state.width} * state.height * 4;
  const int length = xcb_get_image_data_length(reply.get());
  if (length < 0 || static_cast<std::uint64_t>(length) < expected) {
    return std::unexpected(AgentError::internal(
        "X11 GetImage returned " + std::to_string(length) + " bytes for a " +
        std::to_string(state.width) + "x" + std::to_string(state.height) + " frame; expected " +
        std::to_string(expected) + " (non-32bpp visual not supported in V1)"));
  }
  // The frame gets its own buffer, so it does not depend on the reply's memory; rows are packed
  // with stride width × 4.
  std::vector<std::uint8_t> data(expected);
  copy_opaque(xcb_get_image_data(reply.get()), data.data(), expected / 4);
  return CapturedFrame{SharedBytes(std::move(data)), elapsed_us(state.start), state.width,
                       state.height, state.width * 4};
}

// The blocking job: works on its own state and hands it back with the result, also after a
// failure, so that a lazily opened connection stays with the capturer.
std::pair<std::unique_ptr<State>, Result<CapturedFrame>> capture_frame_blocking(
    std::unique_ptr<State> state) {
  auto result = grab(*state);
  return {std::move(state), std::move(result)};
}

}  // namespace

std::unique_ptr<ScreenCapturer> X11Capturer::create(asio::any_io_executor blocking) {
  return std::make_unique<X11Capturer>(std::move(blocking));
}

X11Capturer::X11Capturer(asio::any_io_executor blocking)
    : blocking_(std::move(blocking)), state_(std::make_unique<State>()) {}

X11Capturer::~X11Capturer() = default;

// A repeated start resets the instant and replaces the connection only if the new one opens.
awaitable<Result<void>> X11Capturer::start(CaptureSettings /*settings*/) {
  state_->start = std::chrono::steady_clock::now();
  co_return connect_x11_screen(*state_);
}

awaitable<Result<CapturedFrame>> X11Capturer::capture_frame() {
  // The State is swapped for an empty one before the job starts, so the blocking thread is the
  // only one working on it while the grab runs.
  auto job = [state = std::exchange(state_, std::make_unique<State>())]() mutable
      -> awaitable<std::pair<std::unique_ptr<State>, Result<CapturedFrame>>> {
    co_return capture_frame_blocking(std::move(state));
  };
  auto [failure, outcome] =
      co_await asio::co_spawn(blocking_, std::move(job), asio::as_tuple(use_awaitable));
  if (failure) {
    // The state went down with the job: the next grab connects anew.
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    co_return std::unexpected(AgentError::internal("blocking capture job failed: " + what));
  }
  state_ = std::move(outcome.first);
  co_return std::move(outcome.second);
}

awaitable<Result<void>> X11Capturer::stop() {
  state_->connection.reset();
  state_->start.reset();
  co_return Result<void>{};
}

}  // namespace quorin_agent::capture

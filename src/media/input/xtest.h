// Pointer, button and key injection on the X11 display through the XTEST extension.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "media/x11/xcb_handles.h"

namespace quorin_agent::media::input {

// Every operation is a checked request: it returns once the server has taken it, or with the
// text of the X error or connection failure. Every call may block on the X server, so the
// backend is used only on its injector's X11 lane.
class XTestBackend {
 public:
  using Status = std::expected<void, std::string>;

  // Checks XTEST on the connected `display` and reads its keyboard map. On success the backend
  // owns the connection; on failure it stays in `display`.
  static std::expected<std::unique_ptr<XTestBackend>, std::string> open(
      media::x11::OpenedDisplay& display);
  // Closes the connection; sends nothing (see release_all).
  ~XTestBackend();
  XTestBackend(const XTestBackend&) = delete;
  XTestBackend& operator=(const XTestBackend&) = delete;

  // The connection's socket, for cutting a request short (shutdown(2)) from another thread.
  int socket() const;
  // The connection has failed (or its socket was shut down): no request can succeed any more.
  bool broken() const;
  // Takes over what `lost` (an earlier backend on the same display, whose connection is broken)
  // still holds down or has bound, so that release_all lets go of that as well.
  void take_over(XTestBackend& lost);
  // Something is held down or bound that release_all would let go of.
  bool holds_anything() const;
  // Releases every button and key still held (or whose press may have reached the server), and
  // removes the temporary key bindings.
  void release_all();

  // Absolute position on the default screen's root window.
  Status move_to(std::int32_t x, std::int32_t y);
  // X pointer button 1..255.
  Status button(std::uint8_t button, bool press);
  // Vertical wheel: |steps| clicks of button 4 (negative, up) or 5 (positive, down).
  Status scroll(std::int32_t steps);
  // Presses or releases the key whose first keysym is `keysym`. A keysym that no key of the
  // current map produces is bound to a spare key code while it is held, then unbound.
  Status key(std::uint32_t keysym, bool press);

  struct State;

 private:
  explicit XTestBackend(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorin_agent::media::input

// Pointer, button and key injection on the X11 display through the XTEST extension.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace quorin_agent::input {

// Every operation is a checked request: it returns once the server has taken it, or with the
// text of the X error or connection failure.
class XTestBackend {
 public:
  using Status = std::expected<void, std::string>;

  // Connects to the display named by DISPLAY and reads its keyboard map.
  static std::expected<std::unique_ptr<XTestBackend>, std::string> open();
  // Releases every button and key still held, and removes the temporary key bindings.
  ~XTestBackend();
  XTestBackend(const XTestBackend&) = delete;
  XTestBackend& operator=(const XTestBackend&) = delete;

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

}  // namespace quorin_agent::input

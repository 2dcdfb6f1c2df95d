/*
 * Carries out one InputMessage as XTEST backend calls. perform sends a mouse message to
 * perform_mouse and a key message to perform_key. Each stops at its first failed backend call and
 * returns that error prefixed with the step's name, e.g. "mouse move failed: ...", while the steps
 * before it stay done.
 */
#include "media/input/perform.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media/input/xtest.h"

namespace quorin_agent::media::input {
namespace {

// Maps the viewer's button index to the X button: 0 to 1, 1 to 2, 2 to 3, 3 to 8 and 4 to 9. A
// missing or larger index falls back to button 1.
std::uint8_t x11_button(std::optional<std::uint8_t> button) {
  static constexpr std::array<std::uint8_t, 5> kButtons = {1, 2, 3, 8, 9};
  return button && *button < kButtons.size() ? kButtons[*button] : kButtons[0];
}

// The viewer decides the wheel steps of a message; a bound keeps one message from holding the
// injector for hours.
constexpr std::int32_t kMaxWheelClicks = 1000;

AgentError step_failed(const char* step, const std::string& backend_error) {
  return AgentError::internal(std::string(step) + " failed: " + backend_error);
}

Result<void> perform_mouse(XTestBackend& backend, const InputMessage::Mouse& mouse,
                           std::int32_t width, std::int32_t height) {
  // A wheel message ignores x and y and scrolls wherever the pointer already is. A wheel_dy of
  // 5000 is cut to 1000 clicks, and a missing wheel_dy gives zero clicks.
  if (mouse.action == MouseAction::Wheel) {
    const std::int32_t steps =
        std::clamp(mouse.wheel_dy.value_or(0), -kMaxWheelClicks, kMaxWheelClicks);
    if (auto scrolled = backend.scroll(steps); !scrolled) {
      return std::unexpected(step_failed("mouse scroll", scrolled.error()));
    }
    return {};
  }
  auto [px, py] = pointer_position(mouse.x, mouse.y, width, height);
  if (mouse.action == MouseAction::Move) {
    if (auto moved = backend.move_to(px, py); !moved) {
      return std::unexpected(step_failed("mouse move", moved.error()));
    }
    return {};
  }
  // Moving first makes the press or release land at the message's position.
  if (auto moved = backend.move_to(px, py); !moved) {
    return std::unexpected(step_failed("mouse move before button", moved.error()));
  }
  const bool press = mouse.action == MouseAction::Down;
  if (auto clicked = backend.button(x11_button(mouse.button), press); !clicked) {
    return std::unexpected(step_failed("mouse button", clicked.error()));
  }
  return {};
}

Result<void> perform_key(XTestBackend& backend, const InputMessage::Key& key) {
  auto logical = map_key_code(key.code);
  if (!logical) return std::unexpected(logical.error());
  using K = LogicalKey::Kind;
  // Example: modifiers 3 on a down message presses Control, then Shift, then the key. On an up
  // message it releases the key, then Shift, then Control. Bits other than 1, 2, 4 and 8 are
  // ignored.
  static constexpr std::pair<std::uint8_t, K> kModifierBits[] = {
      {1, K::Control}, {2, K::Shift}, {4, K::Alt}, {8, K::Meta}};
  std::vector<std::uint32_t> modifiers;
  for (auto [bit, kind] : kModifierBits) {
    if (key.modifiers & bit) modifiers.push_back(LogicalKey(kind).to_backend_key());
  }
  const std::uint32_t keysym = logical->to_backend_key();
  if (key.action == KeyAction::Down) {
    for (std::uint32_t modifier : modifiers) {
      if (auto pressed = backend.key(modifier, true); !pressed) {
        return std::unexpected(step_failed("modifier press", pressed.error()));
      }
    }
    if (auto pressed = backend.key(keysym, true); !pressed) {
      return std::unexpected(step_failed("key press", pressed.error()));
    }
    return {};
  }
  if (auto released = backend.key(keysym, false); !released) {
    return std::unexpected(step_failed("key release", released.error()));
  }
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    if (auto released = backend.key(*it, false); !released) {
      return std::unexpected(step_failed("modifier release", released.error()));
    }
  }
  return {};
}

}  // namespace

Result<void> perform(XTestBackend& backend, const InputMessage& message, std::int32_t width,
                     std::int32_t height) {
  if (const auto* mouse = std::get_if<InputMessage::Mouse>(&message.value)) {
    return perform_mouse(backend, *mouse, width, height);
  }
  // The variant holds only Mouse or Key, so std::get cannot fail here.
  return perform_key(backend, std::get<InputMessage::Key>(message.value));
}

}  // namespace quorin_agent::media::input

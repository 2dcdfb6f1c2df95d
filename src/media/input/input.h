// media/input/: remote input, its channel's messages, key mapping and XTEST injector.
// May use: core/, runtime/, json/, media/x11/.

// Remote input: the messages of the "input" data channel, the mapping of browser key codes to
// the agent's keys, and the injector that performs them on the X11 display.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.h"
#include "json/value.h"
#include "runtime/asio.h"

namespace quorin_agent::media::input {

enum class MouseAction : std::uint8_t { Move, Down, Up, Wheel };
enum class KeyAction : std::uint8_t { Down, Up };

// One JSON object tagged on "kind": "mouse" or "key".
struct InputMessage {
  struct Mouse {
    float x = 0;                         // fraction of the width, 0 left .. 1 right
    float y = 0;                         // fraction of the height, 0 top .. 1 bottom
    std::optional<std::uint8_t> button;  // 0 left, 1 middle, 2 right, 3 back, 4 forward
    MouseAction action = MouseAction::Move;
    std::optional<std::int32_t> wheel_dy;  // negative scrolls up
    friend bool operator==(const Mouse&, const Mouse&) = default;
  };
  struct Key {
    std::string code;  // the DOM KeyboardEvent.code, e.g. "KeyA"
    KeyAction action = KeyAction::Down;
    std::uint8_t modifiers = 0;  // 1 Control, 2 Shift, 4 Alt, 8 Meta
    friend bool operator==(const Key&, const Key&) = default;
  };

  std::variant<Mouse, Key> value;

  // Strict reading: members in any order, unknown keys ignored; a repeated or missing field, a
  // wrong type, an out-of-range number or an unknown tag or enum value is an error naming it.
  static std::expected<InputMessage, json::Error> deserialize(std::span<const std::uint8_t> bytes);
  static std::expected<InputMessage, json::Error> deserialize(std::string_view text);

  friend bool operator==(const InputMessage&, const InputMessage&) = default;
};

class LogicalKey {
 public:
  enum class Kind : std::uint8_t {
    Char,
    Enter,
    Escape,
    Tab,
    Backspace,
    Space,
    Delete,
    Insert,
    Home,
    End,
    PageUp,
    PageDown,
    ArrowUp,
    ArrowDown,
    ArrowLeft,
    ArrowRight,
    Shift,
    Control,
    Alt,
    Meta,
    CapsLock,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
  };

  constexpr LogicalKey(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static constexpr LogicalKey character(char c) { return LogicalKey(Kind::Char, c); }

  Kind kind() const { return kind_; }
  char ch() const { return ch_; }  // for Char

  // The X keysym of the key: for Char, the keysym that types the character.
  std::uint32_t to_backend_key() const;

  friend bool operator==(const LogicalKey&, const LogicalKey&) = default;

 private:
  constexpr LogicalKey(Kind kind, char c) : kind_(kind), ch_(c) {}
  Kind kind_;
  char ch_ = 0;
};

// "KeyA" -> Char 'a', "Digit1" -> Char '1', "F1" -> F1, "Enter" -> Enter, ...; anything else
// fails with "unsupported key code: {code}".
Result<LogicalKey> map_key_code(std::string_view code);

// The pointer position for a mouse message: width * clamp(x, 0, 1) and height * clamp(y, 0, 1)
// in 32-bit floats, truncated towards zero, saturating, NaN giving 0.
std::pair<std::int32_t, std::int32_t> pointer_position(float x, float y, std::int32_t width,
                                                       std::int32_t height);

// Injects remote input on the display named by DISPLAY through XTEST. Every X11 call (the
// connect, each message, the release at the end) runs on the injector's own X11 lane, never on a
// runtime worker, and fails when it takes longer than x11::kX11TimeLimit; a request cut short
// leaves the connection broken, and the next message connects anew. One message at a time: each
// dispatch is awaited before the next is made, so messages are injected in the order given.
class InputInjector {
 public:
  // `runtime`: any executor of the runtime the injector serves; its X11 clients share one count
  // of connects the X server has left unanswered (see X11Capturer::create).
  static awaitable<Result<InputInjector>> create(asio::any_io_executor runtime, std::uint32_t width,
                                                 std::uint32_t height);

  InputInjector(InputInjector&&) noexcept;
  InputInjector& operator=(InputInjector&&) noexcept;
  // Returns at once: what the viewer still holds down is let go on the lane afterwards, within
  // the time limit. The injector must go before the runtime of the task that created it.
  ~InputInjector();

  awaitable<Result<void>> dispatch(InputMessage message);

  struct Core;

 private:
  explicit InputInjector(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace quorin_agent::media::input

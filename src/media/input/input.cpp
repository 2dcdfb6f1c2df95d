/*
 * Reads the input channel's JSON messages and turns their values into what the X server takes.
 * deserialize parses the text, picks the mouse or key variant by the kind tag and hands that
 * variant's field record to read_mouse or read_key, which stop at the first field error.
 * map_key_code turns a key message's code into a LogicalKey, whose to_backend_key gives the X
 * keysym. pointer_position scales a mouse message's fractions to pixels; both are used when a
 * message is performed, not while it is read.
 */
#include "media/input/input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/read.h"

namespace quorin_agent::media::input {
namespace {

// The readers rely on the order of each table: a kind's index picks the variant, and an action's
// index is cast straight to MouseAction or KeyAction, so entries must follow those enums' order.
constexpr std::string_view kKinds[] = {"mouse", "key"};
constexpr std::string_view kMouseFields[] = {"x", "y", "button", "action", "wheel_dy"};
constexpr std::string_view kKeyFields[] = {"code", "action", "modifiers"};
constexpr std::string_view kMouseActions[] = {"move", "down", "up", "wheel"};
constexpr std::string_view kKeyActions[] = {"down", "up"};

// Builds a field reader that maps a string to the enumerator at its index in wire, e.g. "wheel" at
// index 3 in kMouseActions becomes MouseAction::Wheel. The lambda keeps a reference to wire, which
// holds only because every table passed has static storage.
template <class E, std::size_t N>
auto enum_reader(const std::string_view (&wire)[N]) {
  return [&wire](const json::Value& v) -> json::Read<E> {
    auto index = json::read_enum(v, wire);
    if (!index) return std::unexpected(index.error());
    return static_cast<E>(*index);
  };
}

// Fields are read in the order x, y, button, action, wheel_dy, and the first error in that order
// is the one returned.
json::Read<InputMessage::Mouse> read_mouse(const json::Record& r) {
  InputMessage::Mouse m;
  auto x = r.required("x", json::read_f32);
  if (!x) return std::unexpected(x.error());
  auto y = r.required("y", json::read_f32);
  if (!y) return std::unexpected(y.error());
  auto button = r.optional("button", json::read_u8);
  if (!button) return std::unexpected(button.error());
  auto action = r.required("action", enum_reader<MouseAction>(kMouseActions));
  if (!action) return std::unexpected(action.error());
  auto wheel = r.optional("wheel_dy", json::read_i32);
  if (!wheel) return std::unexpected(wheel.error());
  return InputMessage::Mouse{*x, *y, *button, *action, *wheel};
}

// The code string is not checked here; an unknown code only fails later, in map_key_code.
json::Read<InputMessage::Key> read_key(const json::Record& r) {
  auto code = r.required("code", json::read_string);
  if (!code) return std::unexpected(code.error());
  auto action = r.required("action", enum_reader<KeyAction>(kKeyActions));
  if (!action) return std::unexpected(action.error());
  // Defaults to 0 when missing, but is no nullable field: a null is a wrong type.
  std::uint8_t modifiers = 0;
  if (const json::Value* given = r.get("modifiers")) {
    auto read = json::read_u8(*given);
    if (!read) return std::unexpected(read.error());
    modifiers = *read;
  }
  return InputMessage::Key{std::move(*code), *action, modifiers};
}

// X keysyms (X11/keysymdef.h).
constexpr std::uint32_t kKeysymBackSpace = 0xff08;
constexpr std::uint32_t kKeysymTab = 0xff09;
constexpr std::uint32_t kKeysymReturn = 0xff0d;
constexpr std::uint32_t kKeysymEscape = 0xff1b;
constexpr std::uint32_t kKeysymHome = 0xff50;
constexpr std::uint32_t kKeysymLeft = 0xff51;
constexpr std::uint32_t kKeysymUp = 0xff52;
constexpr std::uint32_t kKeysymRight = 0xff53;
constexpr std::uint32_t kKeysymDown = 0xff54;
constexpr std::uint32_t kKeysymPageUp = 0xff55;
constexpr std::uint32_t kKeysymPageDown = 0xff56;
constexpr std::uint32_t kKeysymEnd = 0xff57;
constexpr std::uint32_t kKeysymInsert = 0xff63;
constexpr std::uint32_t kKeysymF1 = 0xffbe;
constexpr std::uint32_t kKeysymShiftL = 0xffe1;
constexpr std::uint32_t kKeysymControlL = 0xffe3;
constexpr std::uint32_t kKeysymCapsLock = 0xffe5;
constexpr std::uint32_t kKeysymAltL = 0xffe9;
constexpr std::uint32_t kKeysymSuperL = 0xffeb;
constexpr std::uint32_t kKeysymDelete = 0xffff;
constexpr std::uint32_t kKeysymSpace = 0x20;

// Printable ASCII maps to its own value, e.g. 'a' (0x61) to 0x61; 0x09 becomes 0xff09, the Tab
// keysym; 0x7f becomes Delete; any other byte, including those from 0x80 up, gets 0x01000000 set.
std::uint32_t keysym_for_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u <= 0x7e) return u;  // Latin-1 keysyms equal the code point
  if ((u >= 0x08 && u <= 0x0d) || u == 0x1b) return 0xff00u | u;  // BackSpace .. Escape
  if (u == 0x7f) return kKeysymDelete;
  return 0x01000000u | u;  // the Unicode keysym
}

// "F", an optional "+", then decimal digits whose value stays within 0..255: the function key
// number, or nothing.
std::optional<unsigned> function_key_number(std::string_view code) {
  // The size check makes sure a character follows 'F' before digits[0] is read. "F" and "F+" give
  // nothing, "F+7" gives 7, and "F300" gives nothing once the value passes 255 at its third digit.
  // Because of that check, the value never wraps, however long the string.
  if (code.size() < 2 || code[0] != 'F') return std::nullopt;
  std::string_view digits = code.substr(1);
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char d : digits) {
    if (d < '0' || d > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(d - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

// The range checks come before the cast because converting a float outside the int32 range is
// undefined; 2147483648.0f is exactly 2^31, and the largest float below it still fits. So 3e9f
// gives INT32_MAX and -7.9f gives -7.
std::int32_t saturate_to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);  // truncates towards zero
}

}  // namespace

std::expected<InputMessage, json::Error> InputMessage::deserialize(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  // Anything but an object or an array fails here with an invalid-type error naming the enum,
  // before the tag is looked at.
  if (doc->object() == nullptr && doc->array() == nullptr) {
    return std::unexpected(json::invalid_type(*doc, "internally tagged enum InputMessage"));
  }
  auto tagged = json::read_tagged(*doc, "kind", kKinds);
  if (!tagged) return std::unexpected(tagged.error());
  // Index 0 is "mouse" in kKinds; any other index is read as a key message.
  if (tagged->index == 0) {
    auto record = tagged->fields(kMouseFields, "variant InputMessage::Mouse");
    if (!record) return std::unexpected(record.error());
    auto mouse = read_mouse(*record);
    if (!mouse) return std::unexpected(mouse.error());
    return InputMessage{std::move(*mouse)};
  }
  auto record = tagged->fields(kKeyFields, "variant InputMessage::Key");
  if (!record) return std::unexpected(record.error());
  auto key = read_key(*record);
  if (!key) return std::unexpected(key.error());
  return InputMessage{std::move(*key)};
}

std::expected<InputMessage, json::Error> InputMessage::deserialize(
    std::span<const std::uint8_t> bytes) {
  return deserialize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Checks run in this order: "Key" plus one character, "Digit" plus one character, F1 to F12, then
// the named table. The first match wins.
Result<LogicalKey> map_key_code(std::string_view code) {
  using K = LogicalKey::Kind;
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  // Any ASCII character after "Key" is taken, with upper-case letters lowered, so "KeyQ" gives
  // 'q'. The size test rejects both "Key" alone and "KeyAB".
  if (code.size() == 4 && code.starts_with("Key") && ascii(code[3])) {
    char c = code[3];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return LogicalKey::character(c);
  }
  if (code.size() == 6 && code.starts_with("Digit") && ascii(code[5])) {
    return LogicalKey::character(code[5]);
  }
  // Only 1 to 12 are taken. F1 to F12 are consecutive in Kind, so "F12" gives F1 + 11; "F0" and
  // "F13" fall through to the table and then fail.
  if (auto n = function_key_number(code); n && *n >= 1 && *n <= 12) {
    return LogicalKey(static_cast<K>(static_cast<unsigned>(K::F1) + *n - 1));
  }
  struct Named {
    std::string_view code;
    K kind;
  };
  // The left and right codes of a modifier, and NumpadEnter, collapse onto one Kind, so both sides
  // inject the same keysym.
  static constexpr Named kNamed[] = {
      {"Enter", K::Enter},         {"NumpadEnter", K::Enter},
      {"Escape", K::Escape},       {"Tab", K::Tab},
      {"Backspace", K::Backspace}, {"Space", K::Space},
      {"Delete", K::Delete},       {"Insert", K::Insert},
      {"Home", K::Home},           {"End", K::End},
      {"PageUp", K::PageUp},       {"PageDown", K::PageDown},
      {"ArrowUp", K::ArrowUp},     {"ArrowDown", K::ArrowDown},
      {"ArrowLeft", K::ArrowLeft}, {"ArrowRight", K::ArrowRight},
      {"ShiftLeft", K::Shift},     {"ShiftRight", K::Shift},
      {"ControlLeft", K::Control}, {"ControlRight", K::Control},
      {"AltLeft", K::Alt},         {"AltRight", K::Alt},
      {"MetaLeft", K::Meta},       {"MetaRight", K::Meta},
      {"CapsLock", K::CapsLock},
  };
  for (const auto& named : kNamed) {
    if (named.code == code) return LogicalKey(named.kind);
  }
  return std::unexpected(AgentError::internal("unsupported key code: " + std::string(code)));
}

std::uint32_t LogicalKey::to_backend_key() const {
  using K = Kind;
  switch (kind_) {
    case K::Char:
      return keysym_for_char(ch_);
    case K::Enter:
      return kKeysymReturn;
    case K::Escape:
      return kKeysymEscape;
    case K::Tab:
      return kKeysymTab;
    case K::Backspace:
      return kKeysymBackSpace;
    case K::Space:
      return kKeysymSpace;
    case K::Delete:
      return kKeysymDelete;
    case K::Insert:
      return kKeysymInsert;
    case K::Home:
      return kKeysymHome;
    case K::End:
      return kKeysymEnd;
    case K::PageUp:
      return kKeysymPageUp;
    case K::PageDown:
      return kKeysymPageDown;
    case K::ArrowUp:
      return kKeysymUp;
    case K::ArrowDown:
      return kKeysymDown;
    case K::ArrowLeft:
      return kKeysymLeft;
    case K::ArrowRight:
      return kKeysymRight;
    case K::Shift:
      return kKeysymShiftL;
    case K::Control:
      return kKeysymControlL;
    case K::Alt:
      return kKeysymAltL;
    case K::Meta:
      return kKeysymSuperL;  // the browser's Meta is the Super ("Windows") key
    case K::CapsLock:
      return kKeysymCapsLock;
    default:
      // Only F1 to F12 reach this default. Their X keysyms are consecutive, so F5 gives kKeysymF1
      // + 4.
      return kKeysymF1 + (static_cast<std::uint32_t>(kind_) - static_cast<std::uint32_t>(K::F1));
  }
}

std::pair<std::int32_t, std::int32_t> pointer_position(float x, float y, std::int32_t width,
                                                       std::int32_t height) {
  // std::clamp keeps a NaN, which the conversion then turns into 0.
  const float px = static_cast<float>(width) * std::clamp(x, 0.0f, 1.0f);
  // Example: x 0.25 with width 1920 gives 480; x -0.3 clamps to 0, and x 1.7 clamps to 1, giving
  // 1920.
  const float py = static_cast<float>(height) * std::clamp(y, 0.0f, 1.0f);
  return {saturate_to_i32(px), saturate_to_i32(py)};
}

}  // namespace quorin_agent::media::input

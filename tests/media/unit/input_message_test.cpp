#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "media/input/input.h"

namespace quorin_agent::media::input {
namespace {

using Mouse = InputMessage::Mouse;
using Key = InputMessage::Key;

TEST(InputMessage, ReadsBothVariants) {
  struct Case {
    const char* text;
    InputMessage expected;
  };
  const Case cases[] = {
      {R"({"kind":"mouse","x":0.5,"y":0.25,"action":"move"})",
       {Mouse{0.5f, 0.25f, std::nullopt, MouseAction::Move, std::nullopt}}},
      // The tag may stand anywhere; integers are numbers too; unknown keys are ignored.
      {R"({"x":1,"action":"down","y":0,"button":2,"extra":{"a":[1]},"kind":"mouse"})",
       {Mouse{1.0f, 0.0f, 2, MouseAction::Down, std::nullopt}}},
      {R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":-3,"button":null})",
       {Mouse{0.0f, 0.0f, std::nullopt, MouseAction::Wheel, -3}}},
      {R"({"kind":"mouse","x":-0.3,"y":1.7,"action":"up","button":255,"wheel_dy":null})",
       {Mouse{-0.3f, 1.7f, 255, MouseAction::Up, std::nullopt}}},
      {R"({"kind":"key","code":"KeyA","action":"down","modifiers":3})",
       {Key{"KeyA", KeyAction::Down, 3}}},
      {R"({"action":"up","code":"Enter","kind":"key"})", {Key{"Enter", KeyAction::Up, 0}}},
      // An enum value may also be given as an object with one member naming it.
      {R"({"kind":"key","code":"Tab","action":{"up":null}})", {Key{"Tab", KeyAction::Up, 0}}},
  };
  for (const auto& c : cases) {
    auto message = InputMessage::deserialize(std::string_view(c.text));
    ASSERT_TRUE(message) << c.text << ": " << message.error().message;
    EXPECT_EQ(*message, c.expected) << c.text;
  }
}

TEST(InputMessage, ErrorsNameWhatFailed) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"mouse","y":0,"action":"move"})", "missing field `x`"},
      {R"({"kind":"mouse","x":0,"action":"move"})", "missing field `y`"},
      {R"({"kind":"mouse","x":0,"y":0})", "missing field `action`"},
      {R"({"kind":"key","action":"down"})", "missing field `code`"},
      {R"({"kind":"key","code":"KeyA"})", "missing field `action`"},
      {R"({"x":0,"y":0,"action":"move"})", "missing field `kind`"},
      {R"({"kind":"touch","x":0})", "unknown variant `touch`, expected one of `mouse`, `key`"},
      {R"({"kind":"mouse","kind":"mouse","x":0,"y":0,"action":"move"})", "duplicate field `kind`"},
      {R"({"kind":"mouse","x":0,"x":1,"y":0,"action":"move"})", "duplicate field `x`"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"drag"})",
       "unknown variant `drag`, expected one of `move`, `down`, `up`, `wheel`"},
      {R"({"kind":"key","code":"KeyA","action":"move"})",
       "unknown variant `move`, expected one of `down`, `up`"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"down","button":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"down","button":-1})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"key","code":"KeyA","action":"down","modifiers":1.5})",
       "invalid type: floating point `1.5`, expected u8"},
      // Unlike `button` and `wheel_dy`, `modifiers` has a default but is not nullable.
      {R"({"kind":"key","code":"KeyA","action":"down","modifiers":null})",
       "invalid type: null, expected u8"},
      {R"(["key","KeyA","down",null])", "invalid type: null, expected u8"},
      {R"({"kind":"mouse","x":"0","y":0,"action":"move"})",
       "invalid type: string \"0\", expected f32"},
      {R"({"kind":"key","code":5,"action":"down"})",
       "invalid type: integer `5`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum InputMessage"},
      {R"("mouse")",
       "invalid type: string \"mouse\", expected internally tagged enum InputMessage"},
  };
  for (const auto& c : cases) {
    auto message = InputMessage::deserialize(std::string_view(c.text));
    ASSERT_FALSE(message) << c.text;
    EXPECT_EQ(message.error().message, c.error) << c.text;
  }
}

TEST(InputMessage, RejectsDocumentsThatAreNotJson) {
  const std::string bad[] = {"", "{",
                             R"({"kind":"key","code":"Key)"
                             "\xff"
                             R"(","action":"up"})",
                             R"({"kind":"mouse"} {})"};
  for (const auto& text : bad) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_FALSE(InputMessage::deserialize(bytes)) << text;
  }
}

TEST(MapKeyCode, Table) {
  using K = LogicalKey::Kind;
  struct Case {
    const char* code;
    LogicalKey key;
  };
  const Case cases[] = {
      {"KeyA", LogicalKey::character('a')},
      {"KeyZ", LogicalKey::character('z')},
      {"Keya", LogicalKey::character('a')},
      {"Key1", LogicalKey::character('1')},
      {"Digit0", LogicalKey::character('0')},
      {"Digit9", LogicalKey::character('9')},
      {"DigitA", LogicalKey::character('A')},
      {"F1", K::F1},
      {"F01", K::F1},
      {"F+1", K::F1},
      {"F012", K::F12},
      {"F9", K::F9},
      {"Enter", K::Enter},
      {"NumpadEnter", K::Enter},
      {"Escape", K::Escape},
      {"Tab", K::Tab},
      {"Backspace", K::Backspace},
      {"Space", K::Space},
      {"Delete", K::Delete},
      {"Insert", K::Insert},
      {"Home", K::Home},
      {"End", K::End},
      {"PageUp", K::PageUp},
      {"PageDown", K::PageDown},
      {"ArrowUp", K::ArrowUp},
      {"ArrowDown", K::ArrowDown},
      {"ArrowLeft", K::ArrowLeft},
      {"ArrowRight", K::ArrowRight},
      {"ShiftLeft", K::Shift},
      {"ShiftRight", K::Shift},
      {"ControlLeft", K::Control},
      {"ControlRight", K::Control},
      {"AltLeft", K::Alt},
      {"AltRight", K::Alt},
      {"MetaLeft", K::Meta},
      {"MetaRight", K::Meta},
      {"CapsLock", K::CapsLock},
  };
  for (const auto& c : cases) {
    auto key = map_key_code(c.code);
    ASSERT_TRUE(key) << c.code;
    EXPECT_EQ(*key, c.key) << c.code;
  }
  const char* unsupported[] = {"F0",  "F13",   "F-1",   "F256",    "F",     "F+", "Fn",     "KeyAB",
                               "Key", "Digit", "enter", "Numpad5", "Quote", "",   "Digit10"};
  for (const char* code : unsupported) {
    auto key = map_key_code(code);
    ASSERT_FALSE(key) << code;
    EXPECT_EQ(key.error().display(), std::string("internal: unsupported key code: ") + code);
  }
}

TEST(LogicalKey, BackendKeysyms) {
  using K = LogicalKey::Kind;
  struct Case {
    LogicalKey key;
    std::uint32_t keysym;
  };
  const Case cases[] = {
      {LogicalKey::character('a'), 0x61},
      {LogicalKey::character('A'), 0x41},
      {LogicalKey::character('7'), 0x37},
      {LogicalKey::character('\n'), 0xff0a},
      {LogicalKey::character('\x01'), 0x01000001},
      {K::Enter, 0xff0d},
      {K::Escape, 0xff1b},
      {K::Tab, 0xff09},
      {K::Backspace, 0xff08},
      {K::Space, 0x20},
      {K::Delete, 0xffff},
      {K::Insert, 0xff63},
      {K::Home, 0xff50},
      {K::End, 0xff57},
      {K::PageUp, 0xff55},
      {K::PageDown, 0xff56},
      {K::ArrowUp, 0xff52},
      {K::ArrowDown, 0xff54},
      {K::ArrowLeft, 0xff51},
      {K::ArrowRight, 0xff53},
      {K::Shift, 0xffe1},
      {K::Control, 0xffe3},
      {K::Alt, 0xffe9},
      {K::Meta, 0xffeb},
      {K::CapsLock, 0xffe5},
      {K::F1, 0xffbe},
      {K::F12, 0xffc9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.to_backend_key(), c.keysym) << static_cast<int>(c.key.kind());
  }
}

TEST(PointerPosition, ScalesClampsAndSaturates) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    float x, y;
    std::int32_t width, height;
    std::int32_t px, py;
  };
  const Case cases[] = {
      {0.5f, 0.5f, 1920, 1080, 960, 540},        {-0.3f, 1.7f, 1920, 1080, 0, 1080},
      {1.0f, 1.0f, 1920, 1080, 1920, 1080},       // the far edge, not width - 1
      {0.3333f, 0.9999f, 1920, 1080, 639, 1079},  // truncated
      {kNaN, kInf, 1920, 1080, 0, 1080},         {-kInf, 0.5f, 1920, 1080, 0, 540},
      {1.0f, 0.5f, kMax, -2, kMax, -1},  // an unsigned size above 2^31 arrives negative
  };
  for (const auto& c : cases) {
    auto [px, py] = pointer_position(c.x, c.y, c.width, c.height);
    EXPECT_EQ(px, c.px) << c.x << " of " << c.width;
    EXPECT_EQ(py, c.py) << c.y << " of " << c.height;
  }
}

}  // namespace
}  // namespace quorin_agent::media::input

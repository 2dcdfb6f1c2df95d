// libFuzzer entry: arbitrary bytes as one message of the viewer's input data channel. Every
// input must either read or be rejected with a message; what reads maps to a key or a pointer
// position inside the screen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "media/input/input.h"

using namespace quorin_agent::media::input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = InputMessage::deserialize(std::span<const std::uint8_t>(data, size));
  if (!read) {
    if (read.error().message.empty()) std::abort();
    return 0;
  }
  if (const auto* key = std::get_if<InputMessage::Key>(&read->value)) {
    auto mapped = map_key_code(key->code);
    if (mapped) {
      (void)mapped->to_backend_key();
    } else if (mapped.error().text().empty()) {
      std::abort();
    }
  } else {
    const auto& mouse = std::get<InputMessage::Mouse>(read->value);
    constexpr std::int32_t kWidth = 1920;
    constexpr std::int32_t kHeight = 1080;
    auto [x, y] = pointer_position(mouse.x, mouse.y, kWidth, kHeight);
    if (x < 0 || x > kWidth || y < 0 || y > kHeight) std::abort();
  }
  return 0;
}

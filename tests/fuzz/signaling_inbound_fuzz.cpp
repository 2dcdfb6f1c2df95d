// libFuzzer entry: arbitrary bytes as one inbound signaling frame. Every input must either read
// or be rejected with a message; nothing may crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signaling/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = quorin_agent::signaling::SignalingInbound::from_json(text);
  if (read) {
    // An accepted frame names one of the kinds.
    if (read->tag().empty()) std::abort();
  } else if (read.error().message.empty()) {
    std::abort();
  }
  return 0;
}

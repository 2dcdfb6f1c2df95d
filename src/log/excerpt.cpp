#include "log/excerpt.h"

namespace quorin_agent::log {

std::string excerpt(std::string_view text, std::size_t original_size, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the start of the sequence the cut falls in (continuation bytes are 10xxxxxx).
  for (std::size_t back = 0; back < 3 && cut > 0 && (text[cut] & 0xC0) == 0x80; ++back) --cut;
  return std::string(text.substr(0, cut)) + "\u2026 (" + std::to_string(original_size) + " bytes)";
}

}  // namespace quorin_agent::log

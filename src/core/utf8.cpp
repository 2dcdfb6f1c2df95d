/*
 * Walks UTF-8 one sequence at a time with step_at, which all three public functions share, so they
 * agree on where each valid or invalid sequence begins and ends.
 */
#include "core/utf8.h"

#include <cstddef>
#include <cstdint>

namespace quorin_agent {
namespace {

// Length of the valid sequence at `i`, or 0 with `invalid_len` set to the length of the maximal
// invalid subpart there (0 when the input ends inside a sequence that could still be valid).
struct Step {
  std::size_t valid = 0;
  // The number of bytes read before the sequence was found bad; it is at least 1 whenever valid is
  // 0, so callers always advance.
  std::size_t invalid = 0;
  // Set when the input ends inside a sequence that could still be valid; invalid then counts the
  // bytes present.
  bool truncated = false;
};

Step step_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = byte(i);
  if (c < 0x80) return {1, 0, false};
  std::size_t width = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xbf;
  // C0, C1 and F5 to FF are rejected as lead bytes; E0, ED, F0 and F4 narrow only the range of the
  // second byte, excluding overlong forms, surrogates and values above U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    width = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    width = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    width = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return {0, 1, false};
  }
  std::size_t k = 1;
  for (; k < width; ++k) {
    if (i + k >= s.size()) return {0, k, true};
    const std::uint8_t b = byte(i + k);
    const std::uint8_t min = k == 1 ? lo : std::uint8_t{0x80};
    const std::uint8_t max = k == 1 ? hi : std::uint8_t{0xbf};
    // For E2 82 41, the third byte fails at k=2, so E2 82 is one invalid subpart and 41 is read
    // next.
    if (b < min || b > max) return {0, k, false};
  }
  return {width, 0, false};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_at(bytes, i);
    if (st.valid == 0) return false;
    i += st.valid;
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_at(bytes, i);
    if (st.valid > 0) {
      i += st.valid;
      continue;
    }
    if (st.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(st.invalid) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_at(bytes, i);
    if (st.valid > 0) {
      out.append(bytes.substr(i, st.valid));
      i += st.valid;
    } else {
      out += "\xef\xbf\xbd";
      i += st.invalid;
    }
  }
  return out;
}

}  // namespace quorin_agent

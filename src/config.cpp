/*
 * Reads the agent's backend settings from environment variables, keeping only values that are
 * valid UTF-8 and falling back to built-in defaults.
 */
#include "config.h"

#include <charconv>
#include <cstdlib>

namespace quorin_agent {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t min;
    std::uint32_t cp;
    // The lead byte fixes how many continuation bytes follow and the smallest code point that
    // length may encode, which rejects overlong forms: C0 80 decodes to 0, below 0x80, and fails.
    if ((c & 0xe0) == 0xc0) {
      extra = 1, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // At least `extra` bytes must remain after the lead byte.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Also rejects code points past U+10FFFF (leads F5 to F7 pass the mask) and UTF-16 surrogates.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += extra + 1;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> parse_heartbeat_secs(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

AgentConfig AgentConfig::from_env() {
  AgentConfig config;
  config.api_base_url = env_text("QUORIN_API_BASE_URL").value_or(std::string(kDefaultApiBaseUrl));
  // Unset or non-UTF-8 keeps the field's default; set but unparsable, such as "30s" or "-5", also
  // gives 30.
  if (auto secs = env_text("QUORIN_HEARTBEAT_SECS")) {
    config.heartbeat_secs = parse_heartbeat_secs(*secs).value_or(kDefaultHeartbeatSecs);
  }
  config.agent_version = std::string(kAgentVersion);
  return config;
}

}  // namespace quorin_agent

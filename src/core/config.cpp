/*
 * Builds AgentConfig from QUORIN_API_BASE_URL and QUORIN_HEARTBEAT_SECS, reading the environment
 * afresh on every call.
 */
#include "core/config.h"

#include <charconv>
#include <cstdlib>

namespace quorin_agent {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> parse_heartbeat_secs(std::string_view text) {
  // One leading '+' is dropped; "+" alone then becomes empty and is rejected, while "+30" gives
  // 30.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars must consume the whole text and fit in 64 bits, so "30s" and 20-digit overflows
  // give nullopt.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

AgentConfig AgentConfig::from_env() {
  AgentConfig config;
  config.api_base_url = env_text("QUORIN_API_BASE_URL").value_or(std::string(kDefaultApiBaseUrl));
  if (auto secs = env_text("QUORIN_HEARTBEAT_SECS")) {
    config.heartbeat_secs = parse_heartbeat_secs(*secs).value_or(kDefaultHeartbeatSecs);
  }
  config.agent_version = std::string(kAgentVersion);
  return config;
}

}  // namespace quorin_agent

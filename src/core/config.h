// Backend settings read from the environment at each call; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"  // is_valid_utf8, used with env_text by most readers of the environment

namespace quorin_agent {

inline constexpr std::string_view kAgentVersion = "0.2.6";
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.quorin.example";
inline constexpr std::uint64_t kDefaultHeartbeatSecs = 30;

struct AgentConfig {
  std::string api_base_url;
  std::string agent_version;
  std::uint64_t heartbeat_secs = kDefaultHeartbeatSecs;

  static AgentConfig from_env();
};

// An unsigned decimal: an optional leading '+', then one or more ASCII digits, fitting in 64 bits.
std::optional<std::uint64_t> parse_heartbeat_secs(std::string_view text);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quorin_agent

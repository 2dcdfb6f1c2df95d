// The ICE server URLs of a session, checked and mapped onto what the WebRTC stack takes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorin_agent::peer {

enum class IceScheme { Stun, Stuns, Turn, Turns };

struct IceServerUrl {
  IceScheme scheme;
  std::string host;  // IPv6 addresses without their brackets
  std::uint16_t port;
  bool operator==(const IceServerUrl&) const = default;
};

// "stun:host[:port]", "stuns:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:..."
// (RFC 7064, RFC 7065). The error is a text of its own, without a prefix.
std::expected<IceServerUrl, std::string> parse_ice_server_url(const std::string& url);

struct IceConfig {
  // libnice takes a single STUN server: the first "stun" URL, as "stun://host:port".
  std::optional<std::string> stun_server;
};

// Checks every URL: one that does not parse fails, and so does every TURN URL, since the
// session's entry carries neither username nor credential. Errors are the plain texts that
// create_peer puts behind "new_peer_connection: ".
std::expected<IceConfig, std::string> ice_config_from_urls(const std::vector<std::string>& urls);

}  // namespace quorin_agent::peer

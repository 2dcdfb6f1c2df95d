// The URL rules of the signaling connection: the device's query parameters appended to the
// server's URL, the WebSocket endpoint taken from it, and the redaction of the device token
// from any text that may reach a log or an error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorin_agent::signaling {

// application/x-www-form-urlencoded: ASCII letters, digits and * - . _ unchanged, a blank as +,
// every other byte as %XX with upper-case hex digits.
std::string form_urlencode(std::string_view text);

// The signaling URL with `token`, `role` = "device" and `sessionId` appended to its query (after
// any pairs it already has); a fragment stays behind the query. The error is the URL parser's
// text. The result holds the token: it must never be logged.
std::expected<std::string, std::string> signaling_request_url(std::string_view url,
                                                              std::string_view device_token,
                                                              std::string_view session_id);

// Where and how to open the WebSocket of a request URL.
struct WebSocketEndpoint {
  bool tls = false;
  std::string host;         // to resolve, and the TLS server name (no brackets for IPv6)
  std::uint16_t port = 0;   // explicit, else 443 for wss and 80 for ws
  std::string host_header;  // the authority without user information
  std::string target;       // path and query, never empty
};

// Fails for a scheme other than ws or wss, with a text for "ws connect failed: {}".
std::expected<WebSocketEndpoint, std::string> websocket_endpoint(std::string_view request_url);

// `text` with the device token hidden: the value of every `token` query parameter, and every
// occurrence of the token itself, raw or form-encoded. Linear in the size of the text: it runs on
// whatever a peer sends.
std::string redact_token(std::string_view text, std::string_view device_token);

inline constexpr std::string_view kRedacted = "[redacted]";

}  // namespace quorin_agent::signaling

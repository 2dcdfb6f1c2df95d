// libFuzzer entry: the session's URLs and the device token. Input lines: the signaling URL, the
// token, the session id, then any text to redact. Nothing may crash, and a token that shares no
// character with the "[redacted]" marker must be gone from every redacted text, raw or encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "peer/ice_servers.h"
#include "signaling/url.h"

using namespace quorin_agent::peer;
using namespace quorin_agent::signaling;

namespace {

std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

void check_redacted(std::string_view text, std::string_view token) {
  const auto redacted = redact_token(text, token);
  const auto encoded = form_urlencode(token);
  if (token.empty() || token.find_first_of(kRedacted) != std::string_view::npos ||
      encoded.find_first_of(kRedacted) != std::string::npos) {
    return;  // the marker itself could complete a match
  }
  if (redacted.find(token) != std::string::npos || redacted.find(encoded) != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto url = next_line(rest);
  const auto token = next_line(rest);
  const auto session = next_line(rest);

  if (auto request = signaling_request_url(url, token, session)) {
    if (auto endpoint = websocket_endpoint(*request)) {
      if (endpoint->target.empty() || endpoint->target.front() != '/') std::abort();
    }
    check_redacted(*request, token);
  }
  check_redacted(url, token);
  check_redacted(rest, token);
  (void)parse_ice_server_url(std::string(url));
  return 0;
}

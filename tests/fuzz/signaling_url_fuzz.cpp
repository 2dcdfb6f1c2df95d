// libFuzzer entry: the session's URLs and the redaction of the device token. Input lines: the
// signaling URL, the token, the session id, and the texts a log line holds before and after it.
// The token line's first byte picks the token's form, as a backend issues them: h hex, b base64,
// u base64url, j JWT-like (base64url with dots), p percent-encoded, each made from the rest of
// the line; any other first byte takes the whole line as raw bytes.
//
// Nothing may crash, and the oracle is exact whatever characters the token shares with the URL
// or the marker: it puts the token at a known place in a line and compares the redacted line
// with the redaction of the same line without the token there. Equal, the redaction left nothing
// of the token's value at its place. Where the rest of the line holds no "token=" and no copy of
// the token, the redacted line must also be exactly that line with the marker in its place.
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

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void require(bool holds) {
  if (!holds) std::abort();
}

constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string in_alphabet(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  for (unsigned char c : bytes) out.push_back(alphabet[c % alphabet.size()]);
  return out;
}

std::string make_token(std::string_view spec) {
  if (spec.empty()) return {};
  const auto bytes = spec.substr(1);
  switch (spec.front()) {
    case 'h':
      return in_alphabet(bytes, "0123456789abcdef");
    case 'b': {
      auto token = in_alphabet(bytes, kBase64);
      token.append((4 - token.size() % 4) % 4, '=');
      return token;
    }
    case 'u':
      return in_alphabet(bytes, kBase64Url);
    case 'j':
      return in_alphabet(bytes, std::string(kBase64Url) + ".");
    case 'p': {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string token;
      for (char c : bytes) {
        if (contains(kBase64Url, {&c, 1}) || c == '.' || c == '~') {
          token.push_back(c);
        } else {
          const auto byte = static_cast<unsigned char>(c);
          token += {'%', kHex[byte >> 4], kHex[byte & 0xf]};
        }
      }
      return token;
    }
    default:
      return std::string(spec);
  }
}

// A line that holds no token parameter and no copy of the token is left as it is.
bool holds_nothing_to_redact(std::string_view text, std::string_view token) {
  return !contains(text, "token=") && !contains(text, token) &&
         !contains(text, form_urlencode(token));
}

// The request URL holds the token, form-encoded, as the value of its `token` parameter. The same
// URL made with an empty token is the line without it: the two must redact alike.
void check_request_url(std::string_view url, std::string_view token, std::string_view session,
                       std::string_view before, std::string_view after) {
  const auto request = signaling_request_url(url, token, session);
  const auto without = signaling_request_url(url, "", session);
  require(request.has_value() == without.has_value());
  if (!request) return;
  if (auto endpoint = websocket_endpoint(*request)) {
    require(!endpoint->target.empty() && endpoint->target.front() == '/');
  }
  // Where the value goes: the first place the two differ, and nothing else differs.
  const auto encoded = form_urlencode(token);
  std::size_t at = 0;
  while (at < without->size() && at < request->size() && (*without)[at] == (*request)[at]) ++at;
  require(request->substr(at, encoded.size()) == encoded &&
          request->substr(at + encoded.size()) == without->substr(at));

  const std::string line = std::string(before) + *request + std::string(after);
  const std::string line_without = std::string(before) + *without + std::string(after);
  const auto redacted = redact_token(line, token);
  require(redacted == redact_token(line_without, token));

  const std::string expected = std::string(before) + without->substr(0, at) +
                               std::string(kRedacted) + without->substr(at) + std::string(after);
  const auto key = line_without.find("token=");
  if (key != std::string::npos && line_without.find("token=", key + 1) == std::string::npos &&
      !contains(expected, token) && !contains(expected, encoded)) {
    require(redacted == expected);
  }
}

// The token as a word of free text, raw or form-encoded, as an error or a peer's text may quote
// it: it must redact as the marker itself would in its place. A token with a blank, ? or & can
// join the words around it or end a `token` parameter inside itself, and one that the marker
// holds cannot be told from it, so those only have to pass without crashing.
void check_free_text(std::string_view token, std::string_view before, std::string_view after) {
  const auto encoded = form_urlencode(token);
  if (token.find_first_of(" ?&") != std::string_view::npos || contains(kRedacted, token) ||
      contains(kRedacted, encoded)) {
    (void)redact_token(std::string(before) + " " + std::string(token) + " " + std::string(after),
                       token);
    return;
  }
  const std::string line_without =
      std::string(before) + " " + std::string(kRedacted) + " " + std::string(after);
  const auto redacted_without = redact_token(line_without, token);
  for (const std::string_view form : {token, std::string_view(encoded)}) {
    const std::string line =
        std::string(before) + " " + std::string(form) + " " + std::string(after);
    require(redact_token(line, token) == redacted_without);
  }
  if (holds_nothing_to_redact(line_without, token)) require(redacted_without == line_without);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto url = next_line(rest);
  const auto token = make_token(next_line(rest));
  const auto session = next_line(rest);
  const auto before = next_line(rest);
  const auto after = rest;

  if (!token.empty()) {
    check_request_url(url, token, session, before, after);
    check_free_text(token, before, after);
  }
  (void)parse_ice_server_url(std::string(url));
  return 0;
}

#include "signaling/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <optional>
#include <vector>

namespace quorin_agent::signaling {
namespace {

namespace urls = boost::urls;

bool is_web_scheme(urls::scheme s) {
  return s == urls::scheme::ws || s == urls::scheme::wss || s == urls::scheme::http ||
         s == urls::scheme::https;
}

std::uint16_t scheme_default_port(urls::scheme s) {
  return s == urls::scheme::wss || s == urls::scheme::https ? 443 : 80;
}

// After an authority the path is empty or starts with "/". Boost.URL 1.81 lets text that follows
// the port or an IP literal through as the start of the path ("ws://h:80x/a" gives the port 80
// and the path "x/a"), which would reach the request line as a target without its slash.
std::expected<void, std::string> authority_ends_the_host(const urls::url_view& u) {
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return std::unexpected("invalid text after the host or port");
  }
  return {};
}

// The explicit port, nullopt when there is none (an empty port counts as none), or an error.
std::expected<std::optional<std::uint16_t>, std::string> explicit_port(const urls::url_view& u) {
  if (!u.has_port() || u.port().empty()) return std::nullopt;
  auto text = u.port();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return std::unexpected("port out of range");
  }
  return static_cast<std::uint16_t>(value);
}

// `text` with every occurrence of `what` (leftmost first, never overlapping) replaced by `with`.
// Knuth-Morris-Pratt: one pass, whatever the text and the pattern repeat, so a hostile frame
// costs time in proportion to its size.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  // fallback[i]: length of the longest proper prefix of what[0..i] that is also its suffix.
  std::vector<std::size_t> fallback(what.size(), 0);
  for (std::size_t i = 1, k = 0; i < what.size(); ++i) {
    while (k > 0 && what[i] != what[k]) k = fallback[k - 1];
    if (what[i] == what[k]) ++k;
    fallback[i] = k;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this index is in `out` already
  std::size_t matched = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (matched > 0 && text[i] != what[matched]) matched = fallback[matched - 1];
    if (text[i] == what[matched]) ++matched;
    if (matched == what.size()) {
      out.append(text.substr(copied, i + 1 - what.size() - copied));
      out.append(with);
      copied = i + 1;
      matched = 0;
    }
  }
  out.append(text.substr(copied));
  return out;
}

// The value of every `token` parameter (a "token=" at the start or after ? or &, up to the next
// &, # or blank) replaced, whoever wrote it.
std::string redact_token_parameters(std::string_view text) {
  constexpr std::string_view kKey = "token=";
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t pos = 0; (pos = text.find(kKey, pos)) != std::string_view::npos;) {
    const bool at_start = pos == 0 || text[pos - 1] == '?' || text[pos - 1] == '&';
    pos += kKey.size();
    if (!at_start) continue;
    auto end = text.find_first_of("&# ", pos);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(copied, pos - copied));
    out.append(kRedacted);
    copied = pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::expected<std::string, std::string> signaling_request_url(std::string_view url,
                                                              std::string_view device_token,
                                                              std::string_view session_id) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::unexpected(parsed.error().message());
  urls::url u(*parsed);
  // Web URLs always name a host and a valid port.
  if (is_web_scheme(u.scheme_id()) && u.encoded_host().empty()) {
    return std::unexpected("empty host");
  }
  if (auto ends = authority_ends_the_host(u); !ends) return std::unexpected(ends.error());
  if (auto port = explicit_port(u); !port) return std::unexpected(port.error());
  if (is_web_scheme(u.scheme_id()) && u.encoded_path().empty()) u.set_path_absolute(true);

  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  auto append = [&query](std::string_view name, std::string_view value) {
    if (!query.empty()) query.push_back('&');
    query += form_urlencode(name);
    query.push_back('=');
    query += form_urlencode(value);
  };
  append("token", device_token);
  append("role", "device");
  append("sessionId", session_id);
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

std::expected<WebSocketEndpoint, std::string> websocket_endpoint(std::string_view request_url) {
  auto parsed = urls::parse_uri(request_url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const urls::url_view& u = *parsed;
  const auto scheme = u.scheme_id();
  if (scheme != urls::scheme::ws && scheme != urls::scheme::wss) {
    return std::unexpected("unsupported URL scheme `" + std::string(u.scheme()) +
                           "` (expected ws or wss)");
  }
  if (u.encoded_host().empty()) return std::unexpected("URL has no host");
  if (auto ends = authority_ends_the_host(u); !ends) {
    return std::unexpected("invalid URL: " + ends.error());
  }
  auto port = explicit_port(u);
  if (!port) return std::unexpected(port.error());

  WebSocketEndpoint e;
  e.tls = scheme == urls::scheme::wss;
  e.host = u.host_address();
  e.port = port->value_or(scheme_default_port(scheme));
  // As a browser would: a port equal to the scheme's default is not written.
  e.host_header = std::string(u.encoded_host());
  if (*port && **port != scheme_default_port(scheme)) e.host_header += ":" + std::string(u.port());
  e.target = std::string(u.encoded_path());
  if (e.target.empty()) e.target = "/";
  if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
  return e;
}

std::string redact_token(std::string_view text, std::string_view device_token) {
  std::string out = redact_token_parameters(text);
  if (!device_token.empty()) {
    // The encoded form first: it may hold the raw token ("a%" is inside "a%25"), while the raw
    // token never holds a longer encoded form, so neither pass leaves a piece of the other's.
    out = replace_all(out, form_urlencode(device_token), kRedacted);
    out = replace_all(out, device_token, kRedacted);
  }
  return out;
}

}  // namespace quorin_agent::signaling

#include "signaling/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <optional>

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

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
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
  std::string out(text);
  // The value of any token parameter, whoever wrote it.
  for (std::size_t pos = 0; (pos = out.find("token=", pos)) != std::string::npos;) {
    const bool at_start = pos == 0 || out[pos - 1] == '?' || out[pos - 1] == '&';
    pos += 6;
    if (!at_start) continue;
    auto end = out.find_first_of("&# ", pos);
    if (end == std::string::npos) end = out.size();
    out.replace(pos, end - pos, kRedacted);
    pos += kRedacted.size();
  }
  if (!device_token.empty()) {
    replace_all(out, device_token, kRedacted);
    replace_all(out, form_urlencode(device_token), kRedacted);
  }
  return out;
}

}  // namespace quorin_agent::signaling

/*
 * Checks ICE server URLs in the stun, stuns, turn and turns forms and reduces a list of them to
 * the single STUN server the stack takes. parse_ice_server_url strips the scheme, then an optional
 * transport query, then a bracketed IPv6 address or a registered name, then an optional port. It
 * refuses anything else with a quoted reason. ice_config_from_urls parses every URL, refuses TURN
 * and keeps the first plain STUN one.
 */
#include "peer/ice_servers.h"

#include <arpa/inet.h>

#include <charconv>
#include <string_view>

#include "core/error.h"

namespace quorin_agent::peer {

namespace {

bool is_reg_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool valid_reg_name(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (!is_reg_name_char(host[i])) return false;
    // A percent sign needs two hex digits after it: "a%2Fb" passes, while "a%2" or "a%zz" fail.
    // The i + 2 >= size test catches a percent sign too near the end.
    if (host[i] == '%' && (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2]))) {
      return false;
    }
  }
  return true;
}

std::string invalid(const std::string& url, std::string_view why) {
  return "invalid ICE server URL " + quote_debug(url) + ": " + std::string(why);
}

}  // namespace

std::expected<IceServerUrl, std::string> parse_ice_server_url(const std::string& url) {
  // The first colon ends the scheme, so "stun:[::1]:3478" splits after "stun".
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::unexpected(invalid(url, "missing scheme"));
  const std::string_view scheme(url.data(), colon);
  IceServerUrl out{};
  if (scheme == "stun") {
    out.scheme = IceScheme::Stun;
  } else if (scheme == "stuns") {
    out.scheme = IceScheme::Stuns;
  } else if (scheme == "turn") {
    out.scheme = IceScheme::Turn;
  } else if (scheme == "turns") {
    out.scheme = IceScheme::Turns;
  } else {
    return std::unexpected(invalid(url, "unknown scheme"));
  }
  const bool secure = out.scheme == IceScheme::Stuns || out.scheme == IceScheme::Turns;
  const bool turn = out.scheme == IceScheme::Turn || out.scheme == IceScheme::Turns;

  std::string_view rest(url.data() + colon + 1, url.size() - colon - 1);
  if (const auto query = rest.find('?'); query != std::string_view::npos) {
    // Only TURN URLs take a query, and only these two exact forms. "turn:h?transport=udp" keeps
    // the host "h".
    if (!turn) return std::unexpected(invalid(url, "a STUN URL takes no query"));
    const std::string_view q = rest.substr(query + 1);
    if (q != "transport=udp" && q != "transport=tcp") {
      return std::unexpected(invalid(url, "unsupported query"));
    }
    rest = rest.substr(0, query);
  }
  if (rest.starts_with("//")) return std::unexpected(invalid(url, "unexpected authority"));

  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(invalid(url, "invalid host"));
    // The brackets are stripped and inet_pton checks the inner text. "[::1]:3479" gives the host
    // "::1" and the port text "3479".
    out.host = std::string(rest.substr(1, close - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, out.host.c_str(), &addr) != 1) {
      return std::unexpected(invalid(url, "invalid host"));
    }
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      // After ']' only ":port" may follow.
      if (rest.front() != ':') return std::unexpected(invalid(url, "invalid host"));
      port_text = rest.substr(1);
      if (port_text.empty()) return std::unexpected(invalid(url, "invalid port"));
    }
  } else {
    // Without brackets the first colon ends the host. An unbracketed IPv6 address such as "::1"
    // therefore leaves an empty host and fails.
    const auto port_colon = rest.find(':');
    out.host = std::string(rest.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      port_text = rest.substr(port_colon + 1);
      if (port_text.empty()) return std::unexpected(invalid(url, "invalid port"));
    }
    if (out.host.empty()) return std::unexpected(invalid(url, "missing host"));
    if (!valid_reg_name(out.host)) return std::unexpected(invalid(url, "invalid host"));
  }

  // stuns and turns default to 5349 and the others to 3478; the default stays when no port is
  // given.
  out.port = secure ? 5349 : 3478;
  if (!port_text.empty()) {
    unsigned value = 0;
    // from_chars must use up the whole text. "3478x" stops early and "-1" does not parse; 0 and
    // values above 65535, such as 70000, are out of range.
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::unexpected(invalid(url, "invalid port"));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::expected<IceConfig, std::string> ice_config_from_urls(const std::vector<std::string>& urls) {
  IceConfig config;
  for (const auto& text : urls) {
    auto url = parse_ice_server_url(text);
    if (!url) return std::unexpected(std::move(url.error()));
    // One TURN URL fails the whole list, even after valid STUN ones.
    if (url->scheme == IceScheme::Turn || url->scheme == IceScheme::Turns) {
      return std::unexpected(std::string("turn server credentials required"));
    }
    // Only the first stun URL is kept. stuns URLs pass the check but never set the server.
    if (url->scheme == IceScheme::Stun && !config.stun_server) {
      const bool v6 = url->host.find(':') != std::string::npos;
      config.stun_server =
          "stun://" + (v6 ? "[" + url->host + "]" : url->host) + ":" + std::to_string(url->port);
    }
  }
  // An empty list, or one holding only stuns URLs, gives a config without a STUN server.
  return config;
}

}  // namespace quorin_agent::peer

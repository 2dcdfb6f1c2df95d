#include "log/url_credentials.h"

#include <algorithm>
#include <string_view>

#include "log/rebuilt.h"

namespace quorin_agent::log {
namespace {

constexpr auto npos = std::string::npos;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}
// RFC 3986's unreserved characters, sub-delimiters and '%' of an escape.
bool is_user_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != npos;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A character of a URL as a line quotes it: a blank, a control character, a quote, a backslash
// (the start of an escape) or an angle bracket ends the URL within the line. A password may hold
// '/', '?', '#' or '@' raw: a parser then refuses the URL, and its complaint quotes it whole.
bool in_url(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  return std::string_view("\"'\\<>").find(c) == std::string_view::npos;
}
bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }
bool starts_host(char c) { return is_alpha(c) || is_digit(c) || c == '['; }

// Whether a scheme ends right before `end`: a run of scheme characters that starts with a
// letter, no further back than `floor`.
bool scheme_before(std::string_view text, std::size_t end, std::size_t floor) {
  std::size_t start = end;
  while (start > floor && is_scheme_char(text[start - 1])) --start;
  return start < end && is_alpha(text[start]);
}

// Whether a list's next URL starts at `at`: a scheme and its ':'.
bool scheme_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || !is_alpha(text[at])) return false;
  while (at < text.size() && is_scheme_char(text[at])) ++at;
  return at < text.size() && text[at] == ':';
}

// Where the password that starts at `from` ends: the last '@' before a host, up to the end of the
// URL (or of a list's URL, at a ',' before the next scheme). Taking the last one hides a path's
// '@' and what is before it too, but never leaves a password's own '@', '/' or '?' half shown.
// npos when no host follows.
std::size_t password_end(std::string_view text, std::size_t from) {
  std::size_t last_at = npos;
  for (std::size_t i = from; i < text.size() && in_url(text[i]); ++i) {
    if (text[i] == '@' && i + 1 < text.size() && starts_host(text[i + 1])) {
      last_at = i;
    } else if (text[i] == ',' && scheme_at(text, i + 1)) {
      break;
    }
  }
  return last_at;
}

// Whether "host:port" ends at `at`: digits, then the end of the URL, a path, a query or a
// fragment (no password follows a port).
bool port_at(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at == text.size() || !in_url(text[at]) || ends_authority(text[at]) || text[at] == ',';
}

// "scheme://user:pw@host": the password runs from the user's ':' to the '@' before the host. A
// user is made of user-information characters but ',' (which joins URLs in a list); "host:port"
// followed by the end of the URL, a path, a query or a fragment has no password.
void redact_authorities(Rebuilt& rebuilt) {
  const std::string& text = rebuilt.text();
  std::size_t from = 0;
  std::size_t floor = 0;  // where the last password ended: no scheme reaches back past it
  for (std::size_t at; (at = text.find("://", from)) != npos;) {
    const std::size_t user = at + 3;
    from = user;
    if (!scheme_before(text, at, floor)) continue;
    std::size_t colon = user;
    while (colon < text.size() && is_user_char(text[colon]) && text[colon] != ',') ++colon;
    if (colon >= text.size() || text[colon] != ':') continue;
    if (port_at(text, colon + 1)) continue;
    const std::size_t end = password_end(text, colon + 1);
    if (end == npos) continue;
    rebuilt.redact(colon + 1, end);
    from = floor = end + 1;
  }
}

// "turn:user:pw@host", "stun:user:pw@host": URLs without an authority (RFC 7064, 7065, 3261)
// that still carry user information. Found from each '@' back to where the URL starts (a blank,
// a quote, a ',' of a list); the password runs to the last '@' before the host.
void redact_opaque_user_info(Rebuilt& rebuilt) {
  const std::string& text = rebuilt.text();
  std::size_t floor = 0;  // past the last password: a walk back stops there
  for (std::size_t at = text.find('@'); at != npos; at = text.find('@', at + 1)) {
    if (at < floor) continue;
    std::size_t start = at;
    while (start > floor && in_url(text[start - 1]) && text[start - 1] != ',') --start;
    const std::string_view url(text.data() + start, at - start);
    const auto scheme_end = url.find(':');
    if (scheme_end == npos || !scheme_before(url, scheme_end, 0)) continue;
    const auto user_end = url.find(':', scheme_end + 1);
    if (user_end == npos) continue;
    // A user of user-information characters and a host after the password: the ASCII column of
    // a memory dump ("M.J:..`p.:..@.") holds colons and '@'s too, a path or a query
    // ("https://h/x?a=b@c") a ':' and an '@'.
    const auto user = url.substr(scheme_end + 1, user_end - scheme_end - 1);
    if (!std::ranges::all_of(user, is_user_char) || port_at(text, start + user_end + 1)) continue;
    const std::size_t end = password_end(text, start + user_end + 1);
    if (end == npos || end == start + user_end + 1) continue;
    rebuilt.redact(start + user_end + 1, end);
    floor = end + 1;
    at = end;
  }
}

// A query parameter whose value is a secret: one of these names, alone or as the last word of a
// longer one ("access_token", "x-amz-signature", "turn.credential", "accessToken"), in any case.
bool names_a_secret(std::string_view name) {
  constexpr std::string_view kWords[] = {
      "token",       "password", "passwd", "pass", "pwd",       "secret", "credential",
      "credentials", "key",      "apikey", "sig",  "signature", "auth",
  };
  if (name.size() > 64) return false;
  char folded[64];
  for (std::size_t i = 0; i < name.size(); ++i) folded[i] = lower(name[i]);
  const std::string_view low(folded, name.size());
  for (const auto word : kWords) {
    if (low == word) return true;
    if (low.size() > word.size() && low.ends_with(word)) {
      const std::size_t first = name.size() - word.size();
      const char before = name[first - 1];
      if (before == '_' || before == '-' || before == '.') return true;
      // camelCase: a capital after a small letter or a digit.
      if (name[first] >= 'A' && name[first] <= 'Z' &&
          (is_digit(before) || lower(before) == before)) {
        return true;
      }
    }
  }
  return false;
}

bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-' || c == '.'; }
// A query value ends at the next parameter, the fragment, a blank or a quote; a backslash is
// taken as the start of an escape that ends it too.
bool is_query_value(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != '&' && c != '#' && c != '"' && c != '\'' && c != '\\';
}

// "?credential=…", "&token=…", "#access_token=…" (a fragment holds parameters too): the value,
// its '=' possibly escaped ("\=") as GStreamer and the quoting of a field escape it.
void redact_query_values(Rebuilt& rebuilt) {
  const std::string& text = rebuilt.text();
  std::size_t from = 0;
  // The next '?', '&' and '#' apart, each found again only once passed: find_first_of would
  // test every character against all three.
  std::size_t question = text.find('?');
  std::size_t ampersand = text.find('&');
  std::size_t hash = text.find('#');
  while (true) {
    if (question != npos && question < from) question = text.find('?', from);
    if (ampersand != npos && ampersand < from) ampersand = text.find('&', from);
    if (hash != npos && hash < from) hash = text.find('#', from);
    const std::size_t at = std::min({question, ampersand, hash});
    if (at == npos) break;
    std::size_t name_end = at + 1;
    while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
    from = name_end;
    std::size_t value = name_end;
    while (value < text.size() && text[value] == '\\') ++value;
    if (name_end == at + 1 || value >= text.size() || text[value] != '=') continue;
    if (!names_a_secret(std::string_view(text.data() + at + 1, name_end - at - 1))) continue;
    std::size_t end = ++value;
    while (end < text.size() && is_query_value(text[end])) ++end;
    if (end > value) rebuilt.redact(value, end);
    from = end;
  }
}

template <void (*rule)(Rebuilt&)>
std::string apply(std::string text) {
  Rebuilt rebuilt(std::move(text));
  rule(rebuilt);
  return std::move(rebuilt).take();
}

}  // namespace

std::string redact_url_credentials(std::string text) {
  text = apply<redact_authorities>(std::move(text));
  text = apply<redact_opaque_user_info>(std::move(text));
  return apply<redact_query_values>(std::move(text));
}

}  // namespace quorin_agent::log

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

// A character of a URL's authority as a line quotes it. A blank, a control character, a quote, a
// backslash (the start of an escape) or an angle bracket ends the URL within the line; '/', '?'
// and '#' end the authority, as they do for every URL parser (libcurl's included), so a
// password that holds one raw is not read as one by them either.
bool in_authority(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  return std::string_view("/?#\"'\\<>").find(c) == std::string_view::npos;
}

// Whether a scheme ends right before `end`: a run of scheme characters that starts with a
// letter, no further back than `floor`.
bool scheme_before(std::string_view text, std::size_t end, std::size_t floor) {
  std::size_t start = end;
  while (start > floor && is_scheme_char(text[start - 1])) --start;
  return start < end && is_alpha(text[start]);
}

// "scheme://user:pw@host": the password runs from the user's ':' to the authority's last '@'.
void redact_authorities(Rebuilt& rebuilt) {
  const std::string& text = rebuilt.text();
  std::size_t from = 0;
  std::size_t floor = 0;  // where the last authority ended: no scheme reaches back past it
  for (std::size_t at; (at = text.find("://", from)) != npos; floor = from) {
    from = at + 3;
    if (!scheme_before(text, at, floor)) continue;
    std::size_t end = from;
    while (end < text.size() && in_authority(text[end])) ++end;
    const std::string_view authority(text.data() + from, end - from);
    const auto last_at = authority.rfind('@');
    const auto colon = authority.substr(0, last_at == npos ? 0 : last_at).find(':');
    if (colon != npos && colon + 1 < last_at) rebuilt.redact(from + colon + 1, from + last_at);
    from = end;
  }
}

// "turn:user:pw@host", "stun:user:pw@host": URLs without an authority (RFC 7064, 7065, 3261)
// that still carry user information. Found from each '@' back to where the URL starts.
void redact_opaque_user_info(Rebuilt& rebuilt) {
  const std::string& text = rebuilt.text();
  std::size_t floor = 0;  // just past the last '@': a walk back stops there
  for (std::size_t at; (at = text.find('@', floor)) != npos; floor = at + 1) {
    std::size_t start = at;
    while (start > floor && in_authority(text[start - 1]) && text[start - 1] != '@') --start;
    const std::string_view url(text.data() + start, at - start);
    const auto scheme_end = url.find(':');
    if (scheme_end == npos || !scheme_before(url, scheme_end, 0)) continue;
    const auto user_end = url.find(':', scheme_end + 1);
    if (user_end == npos || user_end + 1 == url.size()) continue;
    // A user of user-information characters and a host after the '@': the ASCII column of a
    // memory dump ("M.J:..`p.:..@.") holds colons and '@'s too.
    const auto user = url.substr(scheme_end + 1, user_end - scheme_end - 1);
    if (!std::ranges::all_of(user, is_user_char)) continue;
    if (at + 1 >= text.size() ||
        !(is_alpha(text[at + 1]) || is_digit(text[at + 1]) || text[at + 1] == '[')) {
      continue;
    }
    rebuilt.redact(start + user_end + 1, at);
  }
}

// A query parameter whose value is a secret: one of these names, alone or as the last word of a
// longer one ("access_token", "x-amz-signature", "turn.credential"), in any case.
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
      const char before = low[low.size() - word.size() - 1];
      if (before == '_' || before == '-' || before == '.') return true;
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

// "?credential=…", "&token=…": the value, its '=' possibly escaped ("\=") as GStreamer and the
// quoting of a field escape it.
void redact_query_values(Rebuilt& rebuilt) {
  const std::string& text = rebuilt.text();
  std::size_t from = 0;
  // The next '?' and the next '&' apart, each found again only once passed: find_first_of would
  // test every character against both.
  std::size_t question = text.find('?');
  std::size_t ampersand = text.find('&');
  while (true) {
    if (question != npos && question < from) question = text.find('?', from);
    if (ampersand != npos && ampersand < from) ampersand = text.find('&', from);
    const std::size_t at = std::min(question, ampersand);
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

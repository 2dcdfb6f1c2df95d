#include "log/key_material.h"

#include <span>

#include "log/rebuilt.h"
#include "log/url_credentials.h"

namespace quorin_agent::log {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_base64(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
// A password a library quotes from a peer's description, which need not keep to the "ice-char"s
// a password should be made of: up to a blank, a quote or a backslash (the start of an escape).
bool is_quoted_secret(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != '\'' && c != '"' && c != '\\';
}
// An ICE password in caps, where a comma or a semicolon ends the field.
bool is_caps_password(char c) { return is_quoted_secret(c) && c != ',' && c != ';'; }
// A caps string in quotes, which GStreamer prints for any value outside "[A-Za-z0-9_+-/:.]": up
// to the closing quote, blanks and escapes included.
bool is_caps_string(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u != 0x7f && c != '"';
}

// The end of `literal` matched at `at`, where each character of it other than a letter or a
// digit may come escaped by any number of backslashes; npos when it does not match. GStreamer
// escapes punctuation once for caps inside an event or a query and once more for each structure
// they are nested in, and the logger doubles every backslash of a quoted field. Reads no further
// than the first mismatch.
std::size_t match_escaped(std::string_view text, std::size_t at, std::string_view literal) {
  for (char wanted : literal) {
    if (!is_alnum(wanted)) {
      while (at < text.size() && text[at] == '\\') ++at;
    }
    if (at >= text.size() || text[at] != wanted) return std::string_view::npos;
    ++at;
  }
  return at;
}

// Past the white space at `at`: blanks, tabs and line breaks, raw or escaped ("\t", "\n",
// "\r", GStreamer's octal "\011", "\012", "\015", an escaped blank) behind any number of
// backslashes. A backslash run that starts none of these is left where it is. npos when there
// is none: "received key:" always has some before the key.
std::size_t skip_white(std::string_view text, std::size_t at) {
  const std::size_t first = at;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++at;
      continue;
    }
    if (c != '\\') break;
    std::size_t after = at;
    while (after < text.size() && text[after] == '\\') ++after;
    if (after == text.size()) break;
    const char escaped = text[after];
    if (escaped == 't' || escaped == 'n' || escaped == 'r' || escaped == ' ') {
      at = after + 1;
    } else if (text.compare(after, 3, "011") == 0 || text.compare(after, 3, "012") == 0 ||
               text.compare(after, 3, "015") == 0) {
      at = after + 3;
    } else {
      break;
    }
  }
  return at == first ? std::string_view::npos : at;
}

// Past the opening of a byte list, "< " in "(buffer)< 6d 88 >".
std::size_t skip_byte_list_open(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '<') ++at;
  while (at < text.size() && text[at] == ' ') ++at;
  return at;
}

// Past the " : 0x" of a dump's "key     : 0x…": blanks, a colon, blanks and the hex prefix; npos
// when one of the colon and the prefix is missing.
std::size_t skip_dump_colon(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size() || text[at] != ':') return std::string_view::npos;
  ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at + 2 > text.size() || text[at] != '0' || (text[at + 1] != 'x' && text[at + 1] != 'X')) {
    return std::string_view::npos;
  }
  return at + 2;
}

// A secret printed as a value after a fixed text: the marker as it is, then one of the leads
// (escaped or not), then the value, a run of the characters it is made of.
struct ValueRule {
  std::string_view marker;
  std::string_view preceded_by = {};  // one of these must come right before the marker; empty: any
  std::span<const std::string_view> leads;
  // Skips what may stand between the lead and the value, npos when what must be there is not.
  std::size_t (*gap)(std::string_view, std::size_t) = nullptr;
  bool (*value)(char);
  // When this text (escaped or not) follows the value, a second value follows it.
  std::string_view then = {};
  bool numbered = false;  // digits may follow the marker ("srtp-key1")
  // The value may go on in hex bytes apart ("6d 88 89"), as a memory dump prints them.
  bool byte_groups = false;
};

constexpr std::string_view kBufferLeads[] = {"=(buffer)", "=(GstBuffer)"};
constexpr std::string_view kNoLead[] = {""};
constexpr std::string_view kCapsLeads[] = {"=(string)", "="};
constexpr std::string_view kQuotedCapsLeads[] = {"=(string)\"", "=\""};
constexpr std::string_view kColonLead[] = {":"};
constexpr std::string_view kBundleLead[] = {" values in bundle. "};
constexpr std::string_view kQuotedLeads[] = {" '", "='", ": '", " : '"};

constexpr ValueRule kValueRules[] = {
    // Caps and structures: "srtp-key=(buffer)6d8889b9…", the SRTP master key and salt, and any
    // other key field of bytes; srtpdec numbers the keys after the first ("srtp-key1").
    {.marker = "key",
     .leads = kBufferLeads,
     .gap = skip_byte_list_open,
     .value = is_hex,
     .numbered = true,
     .byte_groups = true},
    // libnice's STUN code at debug dumps the key of each message it signs or checks, which for
    // a connectivity check is an ICE password: "  key     : 0x7069…" (its "sent", "received",
    // "expected" and "username" dumps beside it are public).
    {.marker = "key",
     .preceded_by = " \t",
     .leads = kNoLead,
     .gap = skip_dump_colon,
     .value = is_hex},
    // dtlsenc and dtlsdec announce the SRTP master key they are given, in base64.
    {.marker = "received key:",
     .leads = kNoLead,
     .gap = skip_white,
     .value = is_base64,
     .byte_groups = true},
    // ICE passwords: "a-ice-pwd=…" in caps, bare or quoted; "a=ice-pwd:…" in SDP and "pwd:…"
    // from webrtcbin, up to the end of the line or a blank.
    {.marker = "pwd", .leads = kCapsLeads, .value = is_caps_password},
    {.marker = "pwd", .leads = kQuotedCapsLeads, .value = is_caps_string},
    {.marker = "pwd", .leads = kColonLead, .value = is_quoted_secret},
    // webrtcbin refusing a description: "media 1 has different ice-pwd values in bundle. A != B".
    {.marker = "ice-pwd", .leads = kBundleLead, .value = is_quoted_secret, .then = " != "},
    // libnice: "candidate password 'A' is not allowed to change to 'B'", "password='A'",
    // "returning password: 'A'".
    {.marker = "password",
     .leads = kQuotedLeads,
     .value = is_quoted_secret,
     .then = "' is not allowed to change to '"},
};

// The end of the value that starts at `start` (`start` itself when there is none).
std::size_t value_end(std::string_view text, std::size_t start, const ValueRule& rule) {
  std::size_t end = start;
  while (end < text.size() && rule.value(text[end])) ++end;
  if (rule.byte_groups && end > start) {
    // Each further byte: a blank, two hex digits, and no more of the value right after.
    while (end + 3 <= text.size() && text[end] == ' ' && is_hex(text[end + 1]) &&
           is_hex(text[end + 2]) && (end + 3 == text.size() || !rule.value(text[end + 3]))) {
      end += 3;
    }
  }
  return end;
}

std::string redact_values(std::string input, const ValueRule& rule) {
  Rebuilt rebuilt(std::move(input));
  const std::string& text = rebuilt.text();
  std::size_t from = 0;
  while ((from = text.find(rule.marker, from)) != std::string::npos) {
    const bool after = rule.preceded_by.empty() ||
                       (from > 0 && rule.preceded_by.find(text[from - 1]) != std::string::npos);
    from += rule.marker.size();
    if (!after) continue;
    if (rule.numbered) {
      while (from < text.size() && is_digit(text[from])) ++from;
    }
    std::size_t start = std::string::npos;
    for (auto lead : rule.leads) {
      if ((start = match_escaped(text, from, lead)) != std::string::npos) break;
    }
    if (start == std::string::npos) continue;
    if (rule.gap != nullptr && (start = rule.gap(text, start)) == std::string::npos) continue;
    const std::size_t end = value_end(text, start, rule);
    if (end > start) {
      rebuilt.redact(start, end);
      from = end;
    }
    if (rule.then.empty()) continue;
    // The second value stands on its own: the first may be empty ("'' is not allowed to change").
    if (const auto second = match_escaped(text, end, rule.then); second != std::string::npos) {
      const std::size_t second_end = value_end(text, second, rule);
      if (second_end > second) {
        rebuilt.redact(second, second_end);
        from = second_end;
      }
    }
  }
  return std::move(rebuilt).take();
}

// Characters of a PEM body, raw or escaped: base64, line breaks, and the backslashes of their
// escapes ("\n", GStreamer's "\012", "\=").
bool in_pem_body(char c) { return is_base64(c) || c == '\\' || c == '\n' || c == '\r'; }

// The body of each "-----BEGIN … PRIVATE KEY-----" block, its header possibly escaped
// ("-----BEGIN\ PRIVATE\ KEY-----"): up to its END line, or without one up to the first
// character no body holds.
std::string redact_private_keys(std::string input) {
  constexpr std::string_view kBegin = "-----BEGIN";
  constexpr std::string_view kDashes = "-----";
  constexpr std::string_view kEnd = "-----END";
  constexpr std::string_view kKind = " PRIVATE KEY";
  Rebuilt rebuilt(std::move(input));
  const std::string& text = rebuilt.text();
  bool no_end_further = false;  // an END was looked for once and is nowhere further on
  std::size_t from = 0;
  while ((from = text.find(kBegin, from)) != std::string::npos) {
    from += kBegin.size();
    // The header's words: capitals and blanks, the blanks possibly escaped. Its last letters,
    // backslashes left out, tell a private key.
    std::string tail;
    for (; from < text.size(); ++from) {
      const char c = text[from];
      if (c == '\\') continue;
      if (!(c >= 'A' && c <= 'Z') && c != ' ') break;
      tail.push_back(c);
      if (tail.size() > kKind.size()) tail.erase(tail.begin());
    }
    if (tail != kKind || text.compare(from, kDashes.size(), kDashes) != 0) continue;
    const std::size_t body = from + kDashes.size();
    std::size_t end = no_end_further ? std::string::npos : text.find(kEnd, body);
    if (end == std::string::npos) {
      no_end_further = true;
      for (end = body; end < text.size() && in_pem_body(text[end]);) ++end;
    }
    rebuilt.redact(body, end);
    from = end;
  }
  return std::move(rebuilt).take();
}

}  // namespace

std::string redact_key_material(std::string text) {
  for (const auto& rule : kValueRules) text = redact_values(std::move(text), rule);
  text = redact_url_credentials(std::move(text));
  return redact_private_keys(std::move(text));
}

}  // namespace quorin_agent::log

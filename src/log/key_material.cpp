#include "log/key_material.h"

#include <cctype>

namespace quorin_agent::log {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Replaces the run of characters accepted by `keep` that follows each `marker`.
template <class Keep>
std::string redact_after(std::string text, std::string_view marker, Keep keep) {
  std::size_t from = 0;
  while ((from = text.find(marker, from)) != std::string::npos) {
    const std::size_t start = from + marker.size();
    std::size_t end = start;
    while (end < text.size() && keep(static_cast<unsigned char>(text[end]))) ++end;
    if (end > start) text.replace(start, end - start, kRedacted);
    from = start;
  }
  return text;
}

// The body of each "-----BEGIN … PRIVATE KEY-----" block, up to its END line (or the end of the
// text when there is none).
std::string redact_private_keys(std::string text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kKeyHeader = "PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END ";
  std::size_t from = 0;
  while ((from = text.find(kBegin, from)) != std::string::npos) {
    const std::size_t header_end = text.find("-----", from + kBegin.size());
    if (header_end == std::string::npos) break;
    const std::size_t body = header_end + 5;
    const bool is_key = body >= kKeyHeader.size() &&
                        text.compare(body - kKeyHeader.size(), kKeyHeader.size(), kKeyHeader) == 0;
    if (!is_key) {
      from = body;
      continue;
    }
    std::size_t end = text.find(kEnd, body);
    if (end == std::string::npos) end = text.size();
    text.replace(body, end - body, kRedacted);
    from = body + kRedacted.size();
  }
  return text;
}

}  // namespace

std::string redact_key_material(std::string_view text) {
  std::string out(text);
  if (out.find("key") == std::string::npos && out.find("KEY") == std::string::npos) return out;
  out = redact_after(std::move(out), "srtp-key=(buffer)",
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
  return redact_private_keys(std::move(out));
}

}  // namespace quorin_agent::log

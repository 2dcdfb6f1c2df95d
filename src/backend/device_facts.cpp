/*
 * Gathers machine facts from the system and from text files. Each reader returns nullopt or a
 * fixed fallback instead of failing, and a file that is not valid UTF-8 counts as unreadable. The
 * fingerprint hashes host, OS name and machine id together.
 */
#include "backend/device_facts.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "core/config.h"
#include "crypto/encoding.h"
#include "crypto/sha256.h"

namespace quorin_agent::backend {
namespace {

// The whole file as text; nullopt when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() reports a read error partway through, which the check on opening cannot see.
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> release_value_in(const char* path, std::string_view key) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return release_value(*text, key);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::string> host_name_from(std::string_view raw) {
  // Everything from the first zero byte on is dropped; text without one is kept whole.
  raw = raw.substr(0, raw.find('\0'));
  if (!is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

std::optional<std::string> host_name() {
  // Two bytes beyond HOST_NAME_MAX, with one withheld from gethostname, keep a zero at the end
  // even when the name fills the space.
  std::vector<char> buf(HOST_NAME_MAX + 2, '\0');
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return host_name_from(std::string_view(buf.data(), buf.size() - 1));
}

std::optional<std::string> release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed is still examined, and a trailing carriage return on it is
    // kept.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Matching is by prefix at the start of the line, so key "NAME=" does not match a line
    // "PRETTY_NAME=...".
    if (!line.starts_with(key)) continue;
    std::string value;
    for (char c : line.substr(key.size())) {
      // Quotes anywhere in the value are removed, not only surrounding ones: NAME="Foo" gives Foo.
      if (c != '"') value.push_back(c);
    }
    return value;
  }
  return std::nullopt;
}

OsRelease read_os_release(const char* os_release, const char* lsb_release) {
  OsRelease out;
  auto name = release_value_in(os_release, "NAME=");
  if (!name) name = release_value_in(lsb_release, "DISTRIB_ID=");
  auto version = release_value_in(os_release, "VERSION_ID=");
  if (!version) version = release_value_in(lsb_release, "DISTRIB_RELEASE=");
  out.name = name.value_or("unknown");
  out.version = version.value_or("0");
  return out;
}

std::string machine_id(const char* path) {
  auto text = read_text_file(path);
  if (!text) return "unknown";
  std::string_view id = *text;
  while (!id.empty() && is_space(id.front())) id.remove_prefix(1);
  while (!id.empty() && is_space(id.back())) id.remove_suffix(1);
  // A file that is empty or holds only white space yields an empty id, not "unknown".
  return std::string(id);
}

std::string fingerprint_of(std::string_view host, std::string_view os_name,
                           std::string_view machine_id) {
  std::string input;
  input.reserve(host.size() + os_name.size() + machine_id.size() + 2);
  // The zero bytes separate the fields, so host "ab" with OS "c" hashes differently from host "a"
  // with OS "bc".
  input.append(host).push_back('\0');
  input.append(os_name).push_back('\0');
  input.append(machine_id);
  const auto digest =
      crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  return crypto::base64url_nopad(digest);
}

std::string device_fingerprint_hash() {
  const std::string host = host_name().value_or("unknown");
  const std::string os_name = read_os_release().name;
  return fingerprint_of(host, os_name, machine_id());
}

}  // namespace quorin_agent::backend

// Serving the embedded assets: decompression per load, a fresh style nonce per placeholder and
// the content-security policy completed for that one load. Free of GTK so it can be tested alone.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/app_context.h"

namespace quorin_agent::shell {

inline constexpr std::string_view kStyleNoncePlaceholder = "__QUORIN_STYLE_NONCE__";

struct ServedAsset {
  std::string body;
  std::string mime_type;
  std::string content_security_policy;  // empty for assets that are not HTML
};

struct ServeError {
  bool not_found = false;
  std::string message;
};

// `path` is the request path ("/index.html"); the query is not part of it.
std::expected<ServedAsset, ServeError> serve_asset(const AppContext& context,
                                                   std::string_view path);

// The stored policy with `script_sources` appended to script-src and one "'nonce-N'" per nonce
// appended to style-src. A directive the stored policy lacks is added at the end.
std::string complete_policy(std::string_view stored, std::span<const std::string> script_sources,
                            std::span<const std::string> style_nonces);

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data);

// Eight bytes from the operating system's random source.
std::expected<std::uint64_t, std::string> os_random_u64();

}  // namespace quorin_agent::shell

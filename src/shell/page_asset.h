// The page embedded at build time (see tools/embed_page.cpp).
#pragma once

#include <span>
#include <string_view>

namespace quorin_agent::shell {

struct PageAsset {
  std::string_view key;                          // "/index.html"
  std::span<const unsigned char> brotli;         // the page, Brotli-compressed
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" per inline script
};

extern const PageAsset kIndexPage;

}  // namespace quorin_agent::shell

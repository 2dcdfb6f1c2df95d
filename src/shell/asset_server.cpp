#include "shell/asset_server.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace quorin_agent::shell {
namespace {

struct DecoderFree {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view mime_type_of(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  return "application/octet-stream";
}

struct Directive {
  std::string name;
  std::string text;  // name and sources as stored
};

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    std::size_t end = policy.find(';');
    std::string_view part = policy.substr(0, end);
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    out.push_back({std::string(part.substr(0, part.find(' '))), std::string(part)});
  }
  return out;
}

void append_sources(std::vector<Directive>& directives, std::string_view name,
                    const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return d.name == name; });
  if (it == directives.end())
    it = directives.insert(directives.end(), {std::string(name), std::string(name)});
  for (const auto& source : sources) it->text += " " + source;
}

}  // namespace

std::string complete_policy(std::string_view stored, std::span<const std::string> script_sources,
                            std::span<const std::string> style_nonces) {
  auto directives = split_policy(stored);
  append_sources(directives, "script-src", {script_sources.begin(), script_sources.end()});
  std::vector<std::string> nonce_sources;
  for (const auto& nonce : style_nonces) nonce_sources.push_back("'nonce-" + nonce + "'");
  append_sources(directives, "style-src", nonce_sources);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.text;
  }
  return out;
}

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::unexpected("cannot create a Brotli decoder");
  std::string out;
  const std::uint8_t* next_in = data.data();
  std::size_t available_in = data.size();
  std::uint8_t buffer[16384];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::unexpected("trailing bytes after the Brotli stream");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::unexpected("truncated Brotli stream");
    }
    return std::unexpected(std::string("corrupt Brotli stream: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

std::expected<std::uint64_t, std::string> os_random_u64() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    ssize_t n = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("getrandom failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return value;
}

std::expected<ServedAsset, ServeError> serve_asset(const AppContext& context,
                                                   std::string_view path) {
  auto asset = context.assets.find(path);
  if (asset == context.assets.end()) {
    return std::unexpected(ServeError{true, "no asset " + std::string(path)});
  }
  auto body = brotli_decompress(asset->second);
  if (!body) return std::unexpected(ServeError{false, body.error()});

  ServedAsset served;
  served.mime_type = std::string(mime_type_of(path));
  if (served.mime_type != "text/html") {
    served.body = std::move(*body);
    return served;
  }

  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = body->find(kStyleNoncePlaceholder, pos)) != std::string::npos) {
    auto nonce = os_random_u64();
    if (!nonce) return std::unexpected(ServeError{false, nonce.error()});
    nonces.push_back(std::to_string(*nonce));
    body->replace(pos, kStyleNoncePlaceholder.size(), nonces.back());
    pos += nonces.back().size();
  }
  std::vector<std::string> script_sources;
  if (auto hashes = context.script_hashes.per_asset.find(path);
      hashes != context.script_hashes.per_asset.end()) {
    script_sources = hashes->second;
  }
  script_sources.insert(script_sources.end(), context.script_hashes.every_page.begin(),
                        context.script_hashes.every_page.end());
  served.content_security_policy =
      complete_policy(context.content_security_policy, script_sources, nonces);
  served.body = std::move(*body);
  return served;
}

}  // namespace quorin_agent::shell

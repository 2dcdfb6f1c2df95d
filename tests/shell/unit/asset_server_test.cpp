/*
 * Exercises serve_asset, which decompresses a stored Brotli asset, gives each style-nonce
 * placeholder a fresh number and returns the body with a policy completed for that load. It also
 * tests complete_policy and os_random_u64 on their own. The helpers recompute independently what
 * the server should produce: brotli compresses test pages, sha256_source builds a policy hash
 * source with OpenSSL, and nonces_in_policy pulls the digits out of each nonce source. Tests that
 * need extra pages add them to their own copy of the context.
 */
#include "shell/asset_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <set>

namespace quorin_agent::shell {
namespace {

std::vector<unsigned char> brotli(std::string_view text) {
  // The buffer is Brotli's worst-case bound plus slack. `size` goes in as the capacity and comes
  // back as the written length, which the resize then keeps.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions returning void.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

// The CSP source of a script's text, computed here independently of the build step.
std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // For SHA-256, `size` comes back as 32.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // Base64 of n bytes takes 4 * ceil(n / 3) characters, plus one for the terminator
  // EVP_EncodeBlock writes. For 32 bytes that is 44 + 1 = 45. The resize to the returned length
  // drops the terminator.
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                      digest, static_cast<int>(size))));
  return "'sha256-" + b64 + "'";
}

std::vector<std::string> nonces_in_policy(const std::string& policy) {
  std::vector<std::string> found;
  // Only decimal nonces match. Group 1 is the value without the quotes or the "nonce-" prefix.
  std::regex nonce("'nonce-([0-9]+)'");
  for (auto it = std::sregex_iterator(policy.begin(), policy.end(), nonce);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

TEST(AssetServer, ServesThePageWithItsCompletedPolicy) {
  const AppContext context = build_app_context();
  auto served = serve_asset(context, "/index.html");
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->mime_type, "text/html");
  EXPECT_EQ(served->body.find(kStyleNoncePlaceholder), std::string::npos);

  auto nonces = nonces_in_policy(served->content_security_policy);
  ASSERT_EQ(nonces.size(), 1u);
  // The same value appears in the policy and in the served style tag.
  EXPECT_NE(served->body.find("<style nonce=\"" + nonces[0] + "\">"), std::string::npos);

  // The hash in the policy is the hash of the inline script actually served.
  const auto open = served->body.find("<script>");
  const auto close = served->body.find("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  const std::string script_hash =
      sha256_source(std::string_view(served->body).substr(open + 8, close - open - 8));
  // 53 = 8 for "'sha256-" + 44 base64 characters + 1 closing quote.
  EXPECT_EQ(script_hash.size(), 53u);

  // The nonce is appended to style-src after the stored sources and the hash after script-src
  // 'self'. The other directives are unchanged.
  EXPECT_EQ(served->content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-" +
                nonces[0] + "'; script-src 'self' " + script_hash +
                "; connect-src 'self' https://api.quorin.example");
}

TEST(AssetServer, EveryLoadAndEveryPlaceholderGetsItsOwnNonce) {
  AppContext context = build_app_context();
  const auto page = brotli(
      "<style nonce=\"__QUORIN_STYLE_NONCE__\">a{}</style>"
      "<style nonce=\"__QUORIN_STYLE_NONCE__\">b{}</style>");
  // Two placeholders over three loads give six nonces, and a repeat anywhere makes the insert into
  // `seen` fail.
  context.assets["/two.html"] = page;

  std::set<std::string> seen;
  for (int load = 0; load < 3; ++load) {
    auto served = serve_asset(context, "/two.html");
    ASSERT_TRUE(served) << served.error().message;
    auto nonces = nonces_in_policy(served->content_security_policy);
    ASSERT_EQ(nonces.size(), 2u);
    for (const auto& nonce : nonces) {
      EXPECT_NE(served->body.find("nonce=\"" + nonce + "\""), std::string::npos);
      EXPECT_TRUE(seen.insert(nonce).second) << "nonce used twice: " << nonce;
    }
    // No inline-script hashes for this page: script-src stays as stored.
    EXPECT_NE(served->content_security_policy.find("; script-src 'self'; "), std::string::npos);
  }
}

TEST(AssetServer, UnknownPathsAndBrokenAssets) {
  AppContext context = build_app_context();
  // Lookup is exact. Root, empty, wrong extension, other case, no leading slash and a dot-dot path
  // are all missing, not resolved.
  for (const char* path : {"/", "", "/index.htm", "/INDEX.HTML", "index.html", "/../index.html"}) {
    auto served = serve_asset(context, path);
    ASSERT_FALSE(served) << path;
    EXPECT_TRUE(served.error().not_found) << path;
  }
  const auto good = brotli("<p>x</p>");
  // Dropping the last byte leaves an incomplete stream, and the garbage bytes are not Brotli at
  // all. Both fail with not_found false, which keeps them apart from missing paths.
  const std::vector<unsigned char> truncated(good.begin(), good.end() - 1);
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  context.assets["/truncated.html"] = truncated;
  context.assets["/garbage.html"] = garbage;
  for (const char* path : {"/truncated.html", "/garbage.html"}) {
    auto served = serve_asset(context, path);
    ASSERT_FALSE(served) << path;
    EXPECT_FALSE(served.error().not_found) << path;
  }
}

TEST(AssetServer, CompletePolicy) {
  struct Case {
    std::string stored;
    std::vector<std::string> scripts;
    std::vector<std::string> nonces;
    std::string expected;
  };
  // Traced: nonces are appended in the order given, and the hash is added to script-src. With
  // nothing to add, the policy stays as stored. Missing directives go at the end, script-src
  // before style-src. An empty stored policy yields just the new directive, with no leading
  // separator.
  const Case cases[] = {
      {"default-src 'self'; style-src 'self'; script-src 'self'",
       {"'sha256-A'"},
       {"1", "22"},
       "default-src 'self'; style-src 'self' 'nonce-1' 'nonce-22'; script-src 'self' 'sha256-A'"},
      {"default-src 'self'; style-src 'self'; script-src 'self'",
       {},
       {},
       "default-src 'self'; style-src 'self'; script-src 'self'"},
      // Directives the stored policy lacks are added at the end.
      {"default-src 'self'",
       {"'sha256-A'"},
       {"7"},
       "default-src 'self'; script-src 'sha256-A'; style-src 'nonce-7'"},
      {"", {}, {"7"}, "style-src 'nonce-7'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete_policy(c.stored, c.scripts, c.nonces), c.expected) << c.stored;
  }
}

TEST(AssetServer, RandomNoncesDiffer) {
  std::set<std::uint64_t> values;
  // All 64 draws must be distinct, which the set's final size checks.
  for (int i = 0; i < 64; ++i) {
    auto v = os_random_u64();
    ASSERT_TRUE(v) << v.error();
    values.insert(*v);
  }
  EXPECT_EQ(values.size(), 64u);
}

}  // namespace
}  // namespace quorin_agent::shell

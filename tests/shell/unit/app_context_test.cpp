/*
 * Checks the fixed description that build_app_context returns: identity fields, a single
 * fixed-size main window, the stored content security policy, the one embedded page with its
 * inline-script hash, the package metadata and the default icon bytes. It also checks that
 * api_origin cuts a URL down to scheme, host and port. Each test builds its own context, so
 * nothing is shared between tests.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/config.h"

namespace quorin_agent::shell {
namespace {

TEST(AppContext, DescribesTheOneWindowAndItsPage) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.product_name, "Quorin Agent");
  EXPECT_EQ(context.version, kAgentVersion);
  // The identifier must be one lowercase word followed by one or more dot-separated segments of
  // lowercase letters, digits or hyphens. For example, "a.b-2" matches, while "A.b" or a lone "ab"
  // does not.
  EXPECT_TRUE(std::regex_match(context.identifier, std::regex("[a-z]+(\\.[a-z0-9-]+)+")));
  EXPECT_TRUE(context.global_script_interface);

  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quorin Agent");
  EXPECT_EQ(main.width, 460);
  EXPECT_EQ(main.height, 640);
  EXPECT_FALSE(main.resizable);

  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; connect-src 'self' https://api.quorin.example");

  ASSERT_EQ(context.assets.size(), 1u);
  EXPECT_TRUE(context.assets.contains("/index.html"));
  // Hashes are kept per asset path, and here only the single served page has any.
  ASSERT_EQ(context.script_hashes.per_asset.size(), 1u);
  const auto& hashes = context.script_hashes.per_asset.at("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // 43 base64 characters plus one '=' make 44, which is the base64 length of a 32-byte SHA-256
  // digest: 4 * ceil(32 / 3) = 44. The single pad is there because 32 mod 3 = 2.
  EXPECT_TRUE(std::regex_match(hashes[0], std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
  // No script hash applies to all pages, so only the per-asset entry feeds the policy.
  EXPECT_TRUE(context.script_hashes.every_page.empty());

  EXPECT_EQ(context.package.product_name, "Quorin Agent");
  EXPECT_EQ(context.package.version, "0.2.6");
  EXPECT_EQ(context.package.description, "Quorin Agent \u2014 desktop client core");
  EXPECT_EQ(context.package.package_name, "quorin-agent");
}

TEST(AppContext, DefaultIconIsRawRgbaWithAPicture) {
  const auto icon = build_app_context().default_icon_rgba;
  // At four bytes per RGBA pixel, 4096 bytes is 1024 pixels.
  ASSERT_EQ(icon.size(), 4096u);
  int opaque = 0;
  int transparent = 0;
  // Starting at 3 and stepping by 4 visits only alpha bytes: pixel 0 at 3, pixel 1 at 7, and so
  // on.
  for (std::size_t i = 3; i < icon.size(); i += 4) {
    if (icon[i] == 255) ++opaque;
    if (icon[i] == 0) ++transparent;
  }
  EXPECT_GT(opaque, 300);       // a disc of radius ~15 covers most of the square
  EXPECT_GT(transparent, 100);  // the corners stay clear
  // Byte 3 is the alpha of pixel 0.
  EXPECT_EQ(icon[3], 0);        // top-left corner
}

TEST(AppContext, ApiOrigin) {
  // The path, query and trailing slash are dropped, while an explicit port is kept in the origin.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.quorin.example", "https://api.quorin.example"},
      {"https://api.quorin.example/", "https://api.quorin.example"},
      {"https://api.quorin.example/v1/base?x=1", "https://api.quorin.example"},
      {"https://api.quorin.example:8443/v1", "https://api.quorin.example:8443"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(api_origin(url), origin) << url;
}

}  // namespace
}  // namespace quorin_agent::shell

#include "shell/app_context.h"

#include <boost/url/parse.hpp>

#include "core/config.h"
#include "shell/default_icon.h"
#include "shell/page_asset.h"

namespace quorin_agent::shell {

std::string api_origin(std::string_view base_url) {
  auto url = boost::urls::parse_absolute_uri(base_url);
  if (!url) return std::string(base_url);
  std::string origin = std::string(url->scheme()) + "://" + std::string(url->encoded_host());
  if (url->has_port()) origin += ":" + std::string(url->port());
  return origin;
}

AppContext build_app_context() {
  AppContext context;
  context.product_name = "Quorin Agent";
  context.version = std::string(kAgentVersion);
  context.identifier = "example.quorin.agent";
  context.global_script_interface = true;
  context.windows.push_back(WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = "Quorin Agent",
      .width = 460,
      .height = 640,
      .resizable = false,
  });
  context.content_security_policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
      "script-src 'self'; connect-src 'self' " +
      api_origin(kDefaultApiBaseUrl);
  context.assets.emplace(std::string(kIndexPage.key), kIndexPage.brotli);
  auto& hashes = context.script_hashes.per_asset[std::string(kIndexPage.key)];
  for (auto hash : kIndexPage.script_hashes) hashes.emplace_back(hash);
  context.package = PackageInfo{
      .product_name = "Quorin Agent",
      .version = std::string(kAgentVersion),
      .description = "Quorin Agent \u2014 desktop client core",
      .package_name = "quorin-agent",
  };
  context.default_icon_rgba = default_icon_rgba();
  return context;
}

}  // namespace quorin_agent::shell

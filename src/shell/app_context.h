// The fixed description of the agent's window and page that the shell needs before its event loop
// runs. Built once per run by build_app_context and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin_agent::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the app origin
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  bool resizable = true;
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string description;
  std::string package_name;
};

struct ScriptHashTable {
  // Asset key → "'sha256-…'" sources of its inline scripts.
  std::map<std::string, std::vector<std::string>, std::less<>> per_asset;
  // Sources added to every page.
  std::vector<std::string> every_page;
};

inline constexpr int kIconSize = 32;
inline constexpr std::size_t kIconBytes = std::size_t{kIconSize} * kIconSize * 4;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  bool global_script_interface = true;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  // Asset key → Brotli-compressed bytes, decompressed each time the asset is served.
  std::map<std::string, std::span<const unsigned char>, std::less<>> assets;
  ScriptHashTable script_hashes;
  PackageInfo package;
  // kIconSize × kIconSize pixels, RGBA, 8 bits per sample, rows from the top.
  std::vector<std::uint8_t> default_icon_rgba;
};

// The https origin of a base URL: scheme, host and port, no path and no trailing slash.
std::string api_origin(std::string_view base_url);

AppContext build_app_context();

}  // namespace quorin_agent::shell

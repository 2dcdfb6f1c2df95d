// The displays that list_monitors reports: the X11 default screen, or a fixed fallback record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorin_agent::commands {

struct MonitorInfo {
  std::uint64_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = true;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// Index 0, "primary", 1920 × 1080: used when the X11 display cannot be reached.
MonitorInfo fallback_monitor();

// One record for the default screen of the display named by DISPLAY. The connection is opened
// for this call and closed before it returns. Never fails.
std::vector<MonitorInfo> list_monitors();

// [{"index":0,"name":"X11 root","width":1280,"height":800,"isPrimary":true}]
std::string monitors_json(const std::vector<MonitorInfo>& monitors);

}  // namespace quorin_agent::commands
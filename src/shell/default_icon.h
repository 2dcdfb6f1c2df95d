// The default window icon, drawn in code so that it is raw samples without an image decoder.
#pragma once

#include <cstdint>
#include <vector>

namespace quorin_agent::shell {

// kIconSize × kIconSize RGBA pixels: a blue disc with a white "Q".
std::vector<std::uint8_t> default_icon_rgba();

}  // namespace quorin_agent::shell

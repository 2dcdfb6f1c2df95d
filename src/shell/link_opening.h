// The link-opening facility: addresses that the page asks to open outside the window.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorin_agent::shell {

inline constexpr std::string_view kLinkPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Whether the address may be handed to the desktop: it must match kLinkPattern.
bool link_opening_accepts(std::string_view address);

// Checks the address and hands it to the desktop's default handler for its scheme.
Result<void> open_link(const std::string& address);

}  // namespace quorin_agent::shell

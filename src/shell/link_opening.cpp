/*
 * Checks addresses against kLinkPattern with a GLib regular expression and hands accepted ones to
 * the desktop's default handler for their scheme. open_link runs the same check as
 * link_opening_accepts before launching, so a caller of open_link gets a refusal for any address
 * the check rejects.
 */
#include "shell/link_opening.h"

#include <gio/gio.h>

#include "core/glib_ptr.h"

namespace quorin_agent::shell {

bool link_opening_accepts(std::string_view address) {
  // GRegex works on NUL-terminated UTF-8; anything else is refused outright.
  if (address.find('\0') != std::string_view::npos) return false;
  if (!g_utf8_validate(address.data(), static_cast<gssize>(address.size()), nullptr)) return false;
  const std::string text(address);
  // The pattern is compiled on every call; if it fails to compile, every address is refused.
  GRegexPtr regex(g_regex_new(std::string(kLinkPattern).c_str(), G_REGEX_DEFAULT,
                              G_REGEX_MATCH_DEFAULT, nullptr));
  if (!regex) return false;
  return g_regex_match(regex.get(), text.c_str(), G_REGEX_MATCH_DEFAULT, nullptr);
}

Result<void> open_link(const std::string& address) {
  if (!link_opening_accepts(address)) {
    return std::unexpected(AgentError::internal("address not allowed: " + address));
  }
  GError* raw = nullptr;
  // When the launch fails without filling in a GError, the message falls back to "no handler".
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &raw)) {
    GErrorPtr error(raw);
    return std::unexpected(AgentError::internal(std::string("cannot open link: ") +
                                                (error ? error->message : "no handler")));
  }
  return {};
}

}  // namespace quorin_agent::shell

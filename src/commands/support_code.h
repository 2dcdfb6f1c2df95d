// The support-code commands: sign in, pair this machine anew, and ask for a short-lived code.
// Neither writes log events.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "backend/api_client.h"
#include "core/error.h"
#include "runtime/asio.h"

namespace quorin_agent::commands {

struct SupportCodeResult {
  std::string code;
  std::string expires_at;
  std::string device_id;
  // {"code":…,"expiresAt":…,"deviceId":…}, compact, in this order.
  std::string to_json() const;
};

// A command's success value or its failure text (an error's display text, or a fixed text).
using SupportCodeOutcome = std::expected<SupportCodeResult, std::string>;

inline constexpr std::string_view kNoSavedSession = "no-saved-session";

// Sign-in on a first plain client, pairing on the same client, the code request on a second,
// new client (so no cookie of the first reaches it). Stops at the first error.
awaitable<Result<SupportCodeResult>> request_support_code(const backend::ApiClient& api,
                                                          std::string email, std::string password);

// The sign-in is remembered only after success and only when `remember` is true; failures of
// those two writes are ignored.
awaitable<SupportCodeOutcome> get_support_code(std::string email, std::string password,
                                               std::optional<bool> remember);

// The same flow with the remembered sign-in; "no-saved-session" without a network request when
// either entry is missing or unreadable. Never writes the remembered sign-in.
awaitable<SupportCodeOutcome> auto_support_code();

}  // namespace quorin_agent::commands
// Rotation of the mutual-TLS client certificate: when 30 or fewer whole days of validity remain,
// a new key and request are sent over the current certificate and the stored pair is replaced.
#pragma once

#include <chrono>
#include <functional>

#include "backend/api_client.h"
#include "backend/certificate_expiry.h"
#include "backend/http_client.h"
#include "core/error.h"
#include "runtime/asio.h"

namespace quorin_agent::backend::cert_refresh {

// The wall clock the remaining validity is measured against.
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::int64_t kRotateBelowSeconds = 31 * 86400;

// Reads `device_id` and `agent_cert` afresh. Returns true when the certificate was rotated,
// false when rotation is not due. `client` still presents the old certificate. When the new
// certificate cannot be stored after the new key was, the previous key is put back, so the
// stored certificate and key always belong together.
awaitable<Result<bool>> check_and_rotate(const ApiClient& api, HttpClient& client,
                                         Clock now = std::chrono::system_clock::now);

// Whole seconds from `now` until `not_after`, rounded toward zero.
std::int64_t remaining_seconds(std::int64_t not_after, std::chrono::system_clock::time_point now);

}  // namespace quorin_agent::backend::cert_refresh

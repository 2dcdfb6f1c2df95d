// The expiry of a stored client certificate, read from its PEM text (which the backend sent).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace quorin_agent::backend::cert_refresh {

inline constexpr std::int64_t kSecondsPerDay = 86400;

// notAfter of the first PEM block of `pem`, as seconds since 1970-01-01 UTC; Certificate errors
// name the step that failed ("cert PEM not UTF-8: ", "parse PEM: ", "parse X.509: ").
Result<std::int64_t> certificate_not_after(std::string_view pem_bytes);

}  // namespace quorin_agent::backend::cert_refresh

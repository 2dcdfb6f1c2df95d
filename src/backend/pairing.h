// Pairing: a new device identity and certificate key, the certificate request, the device facts,
// the pairing call, and the key-store writes in their fixed order. Writes no log events.
#pragma once

#include <string>

#include "backend/api_client.h"
#include "core/error.h"

namespace quorin_agent::backend {

// Fails with the first error met. A failed pairing call writes nothing; a failed key-store write
// ends it there, and the entries written before it stay.
awaitable<Result<PairResponse>> pair_device(const ApiClient& api, HttpClient& client,
                                            std::string access_token, std::string device_name);

}  // namespace quorin_agent::backend
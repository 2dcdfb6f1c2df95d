// libFuzzer entry: arbitrary bytes as the stored PEM text of the client certificate and key
// (which the backend issued), read as a client identity and for the certificate's expiry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/certificate_expiry.h"
#include "backend/client_identity.h"

using namespace quorin_agent;
using namespace quorin_agent::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto identity = client_identity_from_pem(pem);
  if (identity) {
    if (identity->certificate_chain_pem.empty() || identity->private_key_pem.empty()) std::abort();
  } else if (identity.error().text().empty()) {
    std::abort();
  }
  auto not_after = cert_refresh::certificate_not_after(pem);
  if (!not_after && not_after.error().text().empty()) std::abort();
  return 0;
}

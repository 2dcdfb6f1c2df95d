// A client identity for mutual TLS, read from PEM text held in memory: one or more certificates
// and a private key (PKCS#8 v1 or v2, PKCS#1 or SEC1).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorin_agent::backend {

struct ClientIdentity {
  ClientIdentity() = default;
  ClientIdentity(const ClientIdentity&) = default;
  ClientIdentity& operator=(const ClientIdentity&) = default;
  ~ClientIdentity();

  std::string certificate_chain_pem;  // every certificate, in the order given
  std::string private_key_pem;        // the last private key, as PKCS#8 v1; wiped on destruction
};

// Fails with AgentError::Certificate ("client identity cannot be read: ...") for text that
// cannot be read as PEM, a PEM section of another kind, or a missing certificate or key.
Result<ClientIdentity> client_identity_from_pem(std::string_view pem);

}  // namespace quorin_agent::backend
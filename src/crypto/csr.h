// The PKCS#10 certificate request of the device, signed with the certificate key.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/ed25519.h"

namespace quorin_agent::crypto {

// Subject CN "quorin-agent-" + cn_label, O "Quorin" (both UTF8String); one non-critical
// subjectAltName DNS "agent." + san_label + ".local" in an extensionRequest; Ed25519 signature.
// Returns the PEM text ("CERTIFICATE REQUEST"). A label that cannot stand in the DNS name
// (characters outside ASCII) is AgentError::Crypto.
Result<std::string> build_device_csr(const CsrKey& key, std::string_view san_label,
                                     std::string_view cn_label);

}  // namespace quorin_agent::crypto

/*
 * Builds the device's certificate signing request. It checks the labels, encodes the DNS name as a
 * subjectAltName extension, creates an Ed25519 key from the CsrKey seed, fills and signs the
 * request, and returns it as PEM text. Errors that come from the labels are reported as invalid
 * parameters; other OpenSSL failures are reported as request errors carrying the OpenSSL error
 * text.
 */
#include "crypto/csr.h"

#include <openssl/pem.h>

#include "core/config.h"

namespace quorin_agent::crypto {
namespace {

// For problems in the caller's values, as opposed to request_error, which covers OpenSSL failures.
AgentError parameters_error(const std::string& detail) {
  return AgentError::crypto("invalid certificate request parameters: " + detail);
}
AgentError request_error() {
  return AgentError::crypto("certificate request cannot be built or signed: " +
                            openssl_error_text());
}

// Appends a new name entry (position -1, new set 0) encoded as a UTF8String.
bool add_utf8_entry(X509_NAME* name, int nid, std::string_view value) {
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The subjectAltName extension with one DNS name, which must be an IA5String.
Result<X509ExtPtr> dns_san_extension(const std::string& dns) {
  ASN1_STRING* ia5 = nullptr;
  // Fails for any non-ASCII character, since an IA5String holds only ASCII; that failure is
  // reported as a parameter error.
  if (ASN1_mbstring_copy(&ia5, reinterpret_cast<const unsigned char*>(dns.data()),
                         static_cast<int>(dns.size()), MBSTRING_UTF8, B_ASN1_IA5STRING) < 0) {
    return std::unexpected(
        parameters_error("DNS name " + quote_debug(dns) + ": " + openssl_error_text()));
  }
  Asn1StringPtr value(ia5);
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!names || !gn) {
    GENERAL_NAME_free(gn);
    return std::unexpected(request_error());
  }
  // From here gn owns the string, so freeing gn on a failed push frees the string too.
  GENERAL_NAME_set0_value(gn, GEN_DNS, value.release());
  if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
    GENERAL_NAME_free(gn);
    return std::unexpected(request_error());
  }
  // The extension is encoded from names and is non-critical (flag 0).
  X509ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!ext) return std::unexpected(request_error());
  return ext;
}

}  // namespace

Result<std::string> build_device_csr(const CsrKey& key, std::string_view san_label,
                                     std::string_view cn_label) {
  // cn_label may hold any valid UTF-8, but san_label must also be ASCII to pass dns_san_extension.
  if (!is_valid_utf8(san_label) || !is_valid_utf8(cn_label)) {
    return std::unexpected(parameters_error("label is not valid UTF-8"));
  }
  // san_label "abc" gives "agent.abc.local".
  const std::string dns = "agent." + std::string(san_label) + ".local";
  auto san = dns_san_extension(dns);
  if (!san) return std::unexpected(std::move(san.error()));

  auto pkey = ed25519_private_key(key.seed());
  if (!pkey) return std::unexpected(request_error());

  X509ReqPtr req(X509_REQ_new());
  // X509_REQ_VERSION_1 is the only version PKCS#10 defines.
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return std::unexpected(request_error());
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // cn_label "abc" gives the subject CN "quorin-agent-abc".
  if (!add_utf8_entry(subject, NID_commonName, "quorin-agent-" + std::string(cn_label)) ||
      !add_utf8_entry(subject, NID_organizationName, "Quorin")) {
    return std::unexpected(request_error());
  }
  if (X509_REQ_set_pubkey(req.get(), pkey->get()) != 1) return std::unexpected(request_error());

  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (!exts || sk_X509_EXTENSION_push(exts, san->get()) <= 0) {
    sk_X509_EXTENSION_free(exts);
    return std::unexpected(request_error());
  }
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_free(exts);  // the extension itself stays owned by `san`
  if (added != 1) return std::unexpected(request_error());

  // Ed25519 signs the message itself: no digest.
  if (X509_REQ_sign(req.get(), pkey->get(), nullptr) <= 0) {
    return std::unexpected(request_error());
  }

  BioPtr bio = memory_bio();
  if (PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return std::unexpected(
        AgentError::crypto("certificate request PEM encoding failed: " + openssl_error_text()));
  }
  return bio_contents(bio.get());
}

}  // namespace quorin_agent::crypto

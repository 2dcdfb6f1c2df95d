/*
 * Decides whether the stored agent certificate is near enough to expiry to rotate, and rotates it.
 * check_and_rotate reads the device id and certificate from the key store and computes the whole
 * seconds left until notAfter. Below kRotateBelowSeconds it makes a new key and CSR, asks the
 * backend for a certificate, and stores key then certificate. It returns false when nothing was
 * due, true after a rotation, and an error when pairing is missing or any step fails.
 */
#include "backend/cert_refresh.h"

#include <openssl/crypto.h>

#include <optional>

#include "backend/keystore.h"
#include "crypto/csr.h"
#include "crypto/ed25519.h"
#include "log/log.h"

namespace quorin_agent::backend::cert_refresh {
namespace {

constexpr std::string_view kTarget = "quorin_agent::cert_refresh";

// Views the text's bytes without copying, so the span is valid only while the text it points into
// lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes the new key, then the new certificate. When the certificate cannot be written, the key
// that was stored before goes back, so the stored pair never mixes a new key with an old
// certificate.
Result<void> store_new_identity(KeyStore& store, std::string_view key_pem,
                                std::string_view cert_pem) {
  // A missing previous key is allowed: its empty optional makes the restore path delete the new
  // key instead.
  auto previous = store.get(KeyName::agent_cert_key);
  if (!previous) return std::unexpected(std::move(previous.error()));
  // Wipe runs on every return path and clears the in-memory copy of the previous key.
  struct Wipe {
    std::optional<Bytes>& key;
    ~Wipe() {
      if (key) OPENSSL_cleanse(key->data(), key->size());
    }
  } wipe{*previous};

  if (auto written = store.set(KeyName::agent_cert_key, bytes_of(key_pem)); !written) {
    return written;
  }
  auto written = store.set(KeyName::agent_cert, bytes_of(cert_pem));
  if (written) return {};
  // Restores the old key when one existed and otherwise deletes the new one, so no new key stays
  // without its certificate.
  auto restored = *previous ? store.set(KeyName::agent_cert_key, **previous)
                            : store.delete_(KeyName::agent_cert_key);
  if (!restored) {
    return std::unexpected(AgentError::key_store(
        written.error().text() + "; previous key not restored: " + restored.error().text()));
  }
  // Even after a successful restore, the certificate write's error is what the caller sees.
  return written;
}

}  // namespace

std::int64_t remaining_seconds(std::int64_t not_after, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  const auto whole = floor<seconds>(since_epoch);
  const std::int64_t difference = not_after - whole.count();
  // not_after - now = difference - fraction, with 0 <= fraction < 1; toward zero.
  return (difference > 0 && whole != since_epoch) ? difference - 1 : difference;
}

awaitable<Result<bool>> check_and_rotate(const ApiClient& api, HttpClient& client, Clock now) {
  KeyStore& store = api.key_store();
  auto device_id = store.get_string(KeyName::device_id);
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  if (!*device_id) co_return std::unexpected(AgentError::not_paired());
  const std::string id = std::move(**device_id);

  auto cert = store.get(KeyName::agent_cert);
  if (!cert) co_return std::unexpected(std::move(cert.error()));
  if (!*cert) co_return std::unexpected(AgentError::not_paired());
  const std::string_view cert_text(reinterpret_cast<const char*>((*cert)->data()), (*cert)->size());
  auto not_after = certificate_not_after(cert_text);
  if (!not_after) co_return std::unexpected(std::move(not_after.error()));

  const std::int64_t remaining = remaining_seconds(*not_after, now());
  // At or above the threshold nothing is generated, sent or stored.
  if (remaining >= kRotateBelowSeconds) co_return false;
  // Integer division truncates, so 172799 seconds logs 1 day.
  const std::int64_t days_remaining = remaining / kSecondsPerDay;
  log::info(kTarget, "cert refresh threshold reached; rotating",
            {log::num("days_remaining", days_remaining), log::text("device_id", id)});

  auto key = crypto::generate_csr_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto csr = crypto::build_device_csr(*key, id, id);
  if (!csr) co_return std::unexpected(std::move(csr.error()));
  CertRefreshRequest request{id, std::move(*csr)};
  auto reply = co_await api.cert_refresh(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // The new key is stored only after the backend has answered, so a failed request leaves the
  // stored pair as it was.
  if (auto stored = store_new_identity(store, key->pem(), reply->agent_certificate_pem); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  log::info(kTarget, "cert rotated successfully",
            {log::text("expires_at", reply->expires_at),
             log::text("fingerprint", reply->agent_certificate_fingerprint)});
  co_return true;
}

}  // namespace quorin_agent::backend::cert_refresh

#include "backend/cert_refresh.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <optional>

#include "backend/keystore.h"
#include "core/utf8.h"
#include "crypto/csr.h"
#include "crypto/ed25519.h"
#include "crypto/openssl.h"
#include "log/log.h"

namespace quorin_agent::backend::cert_refresh {
namespace {

constexpr std::string_view kTarget = "quorin_agent::cert_refresh";
constexpr std::int64_t kSecondsPerDay = 86400;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Seconds since 1970 of an ASN.1 time. Every time X.509 can carry (years 0 to 9999) has a
// calendar date, so only an unreadable time fails.
std::optional<std::int64_t> posix_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return days * kSecondsPerDay + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Writes the new key, then the new certificate. When the certificate cannot be written, the key
// that was stored before goes back, so the stored pair never mixes a new key with an old
// certificate.
Result<void> store_new_identity(KeyStore& store, std::string_view key_pem,
                                std::string_view cert_pem) {
  auto previous = store.get(KeyName::agent_cert_key);
  if (!previous) return std::unexpected(std::move(previous.error()));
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
  auto restored = *previous ? store.set(KeyName::agent_cert_key, **previous)
                            : store.delete_(KeyName::agent_cert_key);
  if (!restored) {
    return std::unexpected(AgentError::key_store(
        written.error().text() + "; previous key not restored: " + restored.error().text()));
  }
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

Result<std::int64_t> certificate_not_after(std::string_view pem_bytes) {
  if (auto bad = utf8_error(pem_bytes)) {
    return std::unexpected(AgentError::certificate("cert PEM not UTF-8: " + *bad));
  }
  if (pem_bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(AgentError::certificate("parse PEM: text too large"));
  }
  ERR_clear_error();
  crypto::BioPtr bio(BIO_new_mem_buf(pem_bytes.data(), static_cast<int>(pem_bytes.size())));
  if (!bio) {
    return std::unexpected(AgentError::certificate("parse PEM: " + crypto::openssl_error_text()));
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const int read = PEM_read_bio(bio.get(), &name, &header, &data, &length);
  std::unique_ptr<char, OpenSslFree> name_owner(name), header_owner(header);
  std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
  if (read != 1) {
    return std::unexpected(
        AgentError::certificate("parse PEM: " + crypto::openssl_error_text("no PEM block found")));
  }
  const unsigned char* cursor = data;
  crypto::X509Ptr cert(d2i_X509(nullptr, &cursor, length));
  if (!cert) {
    return std::unexpected(
        AgentError::certificate("parse X.509: " + crypto::openssl_error_text("not a certificate")));
  }
  auto seconds = posix_seconds(X509_get0_notAfter(cert.get()));
  if (!seconds) {
    return std::unexpected(AgentError::certificate(
        "parse X.509: " + crypto::openssl_error_text("unreadable notAfter time")));
  }
  return *seconds;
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
  if (remaining >= kRotateBelowSeconds) co_return false;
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

  if (auto stored = store_new_identity(store, key->pem(), reply->agent_certificate_pem); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  log::info(kTarget, "cert rotated successfully",
            {log::text("expires_at", reply->expires_at),
             log::text("fingerprint", reply->agent_certificate_fingerprint)});
  co_return true;
}

}  // namespace quorin_agent::backend::cert_refresh

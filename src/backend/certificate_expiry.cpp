/*
 * Finds the expiry of a certificate held as PEM text. Only the first PEM block is decoded and
 * parsed as X.509, and its notAfter becomes seconds since 1970 through a calendar calculation,
 * independent of the local time zone.
 */
#include "backend/certificate_expiry.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <memory>
#include <optional>

#include "core/utf8.h"
#include "crypto/openssl.h"

namespace quorin_agent::backend::cert_refresh {
namespace {

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Seconds since 1970 of an ASN.1 time. Every time X.509 can carry (years 0 to 9999) has a
// calendar date, so only an unreadable time fails.
std::optional<std::int64_t> posix_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted before the date is built.
  const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  // Rejects fields that form no calendar day, such as a 31st in a 30-day month.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // Example: 1970-01-02 00:00:01 gives days = 1, so 86400 + 1 = 86401.
  return days * kSecondsPerDay + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace

Result<std::int64_t> certificate_not_after(std::string_view pem_bytes) {
  if (auto bad = utf8_error(pem_bytes)) {
    return std::unexpected(AgentError::certificate("cert PEM not UTF-8: " + *bad));
  }
  // BIO_new_mem_buf takes an int length, so longer text is refused rather than cut short.
  if (pem_bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(AgentError::certificate("parse PEM: text too large"));
  }
  // Drops errors queued by earlier OpenSSL calls so the messages below describe this parse only.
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
  // Ownership is taken before the result is checked, so each buffer PEM_read_bio handed out is
  // freed on every return path.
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

}  // namespace quorin_agent::backend::cert_refresh

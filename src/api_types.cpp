/*
 * Writes the agent's API requests as JSON text with json::Writer and reads the server's replies
 * from parsed json::Value trees. Each reader opens a Record with the field names it reads and a
 * record name, then takes the fields one by one. QUORIN_READ returns the first failing field's
 * error from the enclosing reader. read_api_ok and read_api_err_message unwrap the two reply
 * envelopes: success with data, or success with an error object. read_api_ok is instantiated here
 * for the five response types.
 */
#include "api_types.h"

#include <array>
#include <string_view>

#include "json/write.h"

namespace quorin_agent {
namespace {

using json::Read;
using json::Record;

// Unwraps a Read<T> into `out`, or returns its error from the enclosing reader.
#define QUORIN_READ(out, expr)                                       \
  do {                                                               \
    auto quorin_read_result = (expr);                                \
    if (!quorin_read_result) {                                       \
      return std::unexpected(std::move(quorin_read_result.error())); \
    }                                                                \
    out = std::move(*quorin_read_result);                            \
  } while (0)

}  // namespace

std::string LoginRequest::to_json() const {
  json::Writer w;
  w.begin_object().field("email", email).field("password", password).end_object();
  return w.take();
}

// Fails before reading any field when Record::open rejects the value. Otherwise the first field
// that fails decides the error.
Read<LoginResponse> LoginResponse::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"accessToken", "userId", "expiresAt"};
  auto rec = Record::open(v, kFields, "LoginResponse");
  if (!rec) return std::unexpected(rec.error());
  LoginResponse r;
  // Only accessToken must be present; userId and expiresAt are read through optional and may be
  // absent.
  QUORIN_READ(r.access_token, rec->required("accessToken", json::read_string));
  QUORIN_READ(r.user_id, rec->optional("userId", json::read_string));
  QUORIN_READ(r.expires_at, rec->optional("expiresAt", json::read_string));
  return r;
}

std::string PairRequest::to_json() const {
  json::Writer w;
  w.begin_object()
      .field("deviceName", device_name)
      .field("hostname", hostname)
      .field("osName", os_name)
      .field("osVersion", os_version)
      .field("agentVersion", agent_version)
      .field("deviceFingerprintHash", device_fingerprint_hash)
      .field("devicePublicKey", device_public_key)
      .key("csrPem");
  // csrPem is the one request field that may be absent; it is then written as an explicit null, so
  // the key is always in the output.
  if (csr_pem) {
    w.string(*csr_pem);
  } else {
    w.null();
  }
  w.key("persistentAccessEnabled").boolean(persistent_access_enabled).end_object();
  return w.take();
}

Read<PairResponse> PairResponse::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 5> kFields = {
      "deviceId", "agentCertificatePem", "agentCertificateKeyPem", "agentCertificateFingerprint",
      "expiresAt"};
  auto rec = Record::open(v, kFields, "PairResponse");
  if (!rec) return std::unexpected(rec.error());
  PairResponse r;
  // Fields are read in this order and the first failure ends the read. A reply lacking both
  // deviceId and expiresAt reports only deviceId.
  QUORIN_READ(r.device_id, rec->required("deviceId", json::read_string));
  QUORIN_READ(r.agent_certificate_pem, rec->required("agentCertificatePem", json::read_string));
  QUORIN_READ(r.agent_certificate_key_pem,
              rec->optional("agentCertificateKeyPem", json::read_string));
  QUORIN_READ(r.agent_certificate_fingerprint,
              rec->required("agentCertificateFingerprint", json::read_string));
  QUORIN_READ(r.expires_at, rec->required("expiresAt", json::read_string));
  return r;
}

std::string QuickSupportCodeRequest::to_json() const {
  json::Writer w;
  w.begin_object().field("deviceId", device_id).end_object();
  return w.take();
}

Read<QuickSupportCodeResponse> QuickSupportCodeResponse::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"code", "expiresAt"};
  auto rec = Record::open(v, kFields, "QuickSupportCodeResponse");
  if (!rec) return std::unexpected(rec.error());
  QuickSupportCodeResponse r;
  QUORIN_READ(r.code, rec->required("code", json::read_string));
  QUORIN_READ(r.expires_at, rec->required("expiresAt", json::read_string));
  return r;
}

std::string HeartbeatRequest::to_json() const {
  json::Writer w;
  // metrics is a nested object. cpuUsage and ramUsage are written through f32, and uptimeSeconds
  // through field_number.
  w.begin_object()
      .field("deviceId", device_id)
      .field("agentVersion", agent_version)
      .field("status", status)
      .key("metrics")
      .begin_object()
      .key("cpuUsage")
      .f32(metrics.cpu_usage)
      .key("ramUsage")
      .f32(metrics.ram_usage)
      .field_number("uptimeSeconds", metrics.uptime_seconds)
      .end_object()
      .end_object();
  return w.take();
}

Read<HeartbeatResponse> HeartbeatResponse::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"serverTime", "requireRepair"};
  auto rec = Record::open(v, kFields, "HeartbeatResponse");
  if (!rec) return std::unexpected(rec.error());
  HeartbeatResponse r;
  QUORIN_READ(r.server_time, rec->required("serverTime", json::read_string));
  // requireRepair is read with json::read_bool, unlike every other response field here, which is
  // read as a string.
  QUORIN_READ(r.require_repair, rec->required("requireRepair", json::read_bool));
  return r;
}

std::string CertRefreshRequest::to_json() const {
  json::Writer w;
  w.begin_object().field("deviceId", device_id).field("csrPem", csr_pem).end_object();
  return w.take();
}

Read<CertRefreshResponse> CertRefreshResponse::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {
      "agentCertificatePem", "agentCertificateFingerprint", "expiresAt"};
  auto rec = Record::open(v, kFields, "CertRefreshResponse");
  if (!rec) return std::unexpected(rec.error());
  CertRefreshResponse r;
  QUORIN_READ(r.agent_certificate_pem, rec->required("agentCertificatePem", json::read_string));
  QUORIN_READ(r.agent_certificate_fingerprint,
              rec->required("agentCertificateFingerprint", json::read_string));
  QUORIN_READ(r.expires_at, rec->required("expiresAt", json::read_string));
  return r;
}

// The success flag is required but never compared with true. A reply whose success is false but
// whose data reads as T still returns T. Errors from T::read come back through required.
template <class T>
Read<T> read_api_ok(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"success", "data"};
  auto rec = Record::open(v, kFields, "ApiOk");
  if (!rec) return std::unexpected(rec.error());
  bool success = false;
  QUORIN_READ(success, rec->required("success", json::read_bool));
  (void)success;  // read so that its presence and type are checked; its value is not used
  return rec->required("data", T::read);
}

// The template body is only in this file, so these five are the types callers can use it with. Any
// other T needs its own explicit instantiation here.
template Read<LoginResponse> read_api_ok<LoginResponse>(const json::Value&);
template Read<PairResponse> read_api_ok<PairResponse>(const json::Value&);
template Read<QuickSupportCodeResponse> read_api_ok<QuickSupportCodeResponse>(const json::Value&);
template Read<HeartbeatResponse> read_api_ok<HeartbeatResponse>(const json::Value&);
template Read<CertRefreshResponse> read_api_ok<CertRefreshResponse>(const json::Value&);

// Reads the failure envelope and returns only the error message. success and error.code must be
// present and well typed, but their values are dropped.
Read<std::string> read_api_err_message(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"success", "error"};
  static constexpr std::array<std::string_view, 2> kBodyFields = {"code", "message"};
  auto rec = Record::open(v, kFields, "ApiErr");
  if (!rec) return std::unexpected(rec.error());
  bool success = false;
  QUORIN_READ(success, rec->required("success", json::read_bool));
  (void)success;
  // error is fetched with get rather than required because it is a nested record opened with its
  // own field list. A missing error is reported through rec->missing.
  const json::Value* error = rec->get("error");
  if (error == nullptr) return std::unexpected(rec->missing("error"));
  auto body = Record::open(*error, kBodyFields, "ApiErrBody");
  if (!body) return std::unexpected(body.error());
  std::string code;
  // code is read only to check that it is present and a string.
  QUORIN_READ(code, body->required("code", json::read_string));
  (void)code;
  return body->required("message", json::read_string);
}

}  // namespace quorin_agent

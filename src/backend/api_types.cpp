/*
 * Writes the request bodies with json::Writer in a fixed key order and reads the reply bodies
 * through a Record opened with each type's known keys and name. Each reader fills its struct field
 * by field through take, stopping at the first failed read and returning that error. Required keys
 * must be present with the right type, and optional keys may be absent or null and then stay
 * empty. read_api_ok and read_api_err_message unwrap the success and error envelopes around these
 * bodies.
 */
#include "backend/api_types.h"

#include <array>
#include <string_view>

#include "json/write.h"

namespace quorin_agent::backend {
namespace {

using json::Read;
using json::Record;

// Moves a successful read into `out`; otherwise keeps its error in `error` and returns false.
template <class T, class R>
bool take(T& out, R&& read, json::Error& error) {
  // The readers chain take calls with ||, so the first failing field leaves its error here and
  // later fields are not read.
  if (!read) {
    error = std::move(read.error());
    return false;
  }
  out = std::move(*read);
  return true;
}

}  // namespace

std::string LoginRequest::to_json() const {
  json::Writer w;
  w.begin_object().field("email", email).field("password", password).end_object();
  return w.take();
}

Read<LoginResponse> LoginResponse::read(const json::Value& v) {
  // kFields lists every key this type reads. It goes to Record::open along with the type name used
  // in its errors.
  static constexpr std::array<std::string_view, 3> kFields = {"accessToken", "userId", "expiresAt"};
  auto rec = Record::open(v, kFields, "LoginResponse");
  if (!rec) return std::unexpected(rec.error());
  LoginResponse r;
  json::Error error;
  // accessToken must be a string. userId and expiresAt may be missing and then stay empty
  // optionals.
  if (!take(r.access_token, rec->required("accessToken", json::read_string), error) ||
      !take(r.user_id, rec->optional("userId", json::read_string), error) ||
      !take(r.expires_at, rec->optional("expiresAt", json::read_string), error)) {
    return std::unexpected(std::move(error));
  }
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
  // csrPem is always written: the text when present, otherwise an explicit null, so the key is
  // never left out.
  if (csr_pem) {
    w.string(*csr_pem);
  } else {
    w.null();
  }
  // persistentAccessEnabled closes the object and defaults to false in the struct.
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
  json::Error error;
  // agentCertificateKeyPem is the only optional key here. The other four must be present strings,
  // or the whole reply fails.
  if (!take(r.device_id, rec->required("deviceId", json::read_string), error) ||
      !take(r.agent_certificate_pem, rec->required("agentCertificatePem", json::read_string),
            error) ||
      !take(r.agent_certificate_key_pem, rec->optional("agentCertificateKeyPem", json::read_string),
            error) ||
      !take(r.agent_certificate_fingerprint,
            rec->required("agentCertificateFingerprint", json::read_string), error) ||
      !take(r.expires_at, rec->required("expiresAt", json::read_string), error)) {
    return std::unexpected(std::move(error));
  }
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
  json::Error error;
  if (!take(r.code, rec->required("code", json::read_string), error) ||
      !take(r.expires_at, rec->required("expiresAt", json::read_string), error)) {
    return std::unexpected(std::move(error));
  }
  return r;
}

std::string HeartbeatRequest::to_json() const {
  json::Writer w;
  // Metrics nest as an object: cpuUsage and ramUsage are written as 32-bit floats and
  // uptimeSeconds as a 64-bit count. The result has the shape
  // {"deviceId":…,"agentVersion":…,"status":"online","metrics":{"cpuUsage":…,"ramUsage":…,"uptimeSeconds":…}}.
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
  json::Error error;
  if (!take(r.server_time, rec->required("serverTime", json::read_string), error) ||
      !take(r.require_repair, rec->required("requireRepair", json::read_bool), error)) {
    return std::unexpected(std::move(error));
  }
  return r;
}

std::string CertRefreshRequest::to_json() const {
  json::Writer w;
  // Both keys are plain strings here. Unlike PairRequest, csrPem can never be written as null.
  w.begin_object().field("deviceId", device_id).field("csrPem", csr_pem).end_object();
  return w.take();
}

Read<CertRefreshResponse> CertRefreshResponse::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {
      "agentCertificatePem", "agentCertificateFingerprint", "expiresAt"};
  auto rec = Record::open(v, kFields, "CertRefreshResponse");
  if (!rec) return std::unexpected(rec.error());
  CertRefreshResponse r;
  json::Error error;
  if (!take(r.agent_certificate_pem, rec->required("agentCertificatePem", json::read_string),
            error) ||
      !take(r.agent_certificate_fingerprint,
            rec->required("agentCertificateFingerprint", json::read_string), error) ||
      !take(r.expires_at, rec->required("expiresAt", json::read_string), error)) {
    return std::unexpected(std::move(error));
  }
  return r;
}

template <class T>
Read<T> read_api_ok(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"success", "data"};
  auto rec = Record::open(v, kFields, "ApiOk");
  if (!rec) return std::unexpected(rec.error());
  // `success` must be there and be a boolean; its value is not looked at.
  if (auto success = rec->required("success", json::read_bool); !success) {
    return std::unexpected(success.error());
  }
  // data is read with T's own read, so a missing data key and a bad field inside it both fail the
  // whole envelope.
  return rec->required("data", T::read);
}

// Explicit instantiations for the reply types that read_reply uses.
template Read<LoginResponse> read_api_ok<LoginResponse>(const json::Value&);
template Read<PairResponse> read_api_ok<PairResponse>(const json::Value&);
template Read<QuickSupportCodeResponse> read_api_ok<QuickSupportCodeResponse>(const json::Value&);
template Read<HeartbeatResponse> read_api_ok<HeartbeatResponse>(const json::Value&);
template Read<CertRefreshResponse> read_api_ok<CertRefreshResponse>(const json::Value&);

Read<std::string> read_api_err_message(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"success", "error"};
  static constexpr std::array<std::string_view, 2> kBodyFields = {"code", "message"};
  auto rec = Record::open(v, kFields, "ApiErr");
  if (!rec) return std::unexpected(rec.error());
  // success must be a boolean here as well, and is never compared with false.
  if (auto success = rec->required("success", json::read_bool); !success) {
    return std::unexpected(success.error());
  }
  // error is fetched as a raw value because it holds a nested object that is opened as a Record
  // with its own key list. A missing key is reported through missing.
  const json::Value* body_value = rec->get("error");
  if (body_value == nullptr) return std::unexpected(rec->missing("error"));
  auto body = Record::open(*body_value, kBodyFields, "ApiErrBody");
  if (!body) return std::unexpected(body.error());
  // code must be a string, but its value is dropped; only the message is returned.
  if (auto code = body->required("code", json::read_string); !code) {
    return std::unexpected(code.error());
  }
  return body->required("message", json::read_string);
}

}  // namespace quorin_agent::backend

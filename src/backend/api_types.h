// The bodies of the backend's REST API: requests written compactly in key order, replies read
// with the strict rules (required keys present and typed, optional keys absent or null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/read.h"
#include "json/value.h"

namespace quorin_agent::backend {

struct LoginRequest {
  std::string email;
  std::string password;
  std::string to_json() const;
};

struct LoginResponse {
  std::string access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> expires_at;
  static json::Read<LoginResponse> read(const json::Value& v);
};

struct PairRequest {
  std::string device_name;
  std::string hostname;
  std::string os_name;
  std::string os_version;
  std::string agent_version;
  std::string device_fingerprint_hash;
  std::string device_public_key;
  std::optional<std::string> csr_pem;  // null allowed by the format; the agent always sends it
  bool persistent_access_enabled = false;
  std::string to_json() const;
};

struct PairResponse {
  std::string device_id;
  std::string agent_certificate_pem;
  std::optional<std::string> agent_certificate_key_pem;
  std::string agent_certificate_fingerprint;
  std::string expires_at;
  static json::Read<PairResponse> read(const json::Value& v);
};

struct QuickSupportCodeRequest {
  std::string device_id;
  std::string to_json() const;
};

struct QuickSupportCodeResponse {
  std::string code;
  std::string expires_at;
  static json::Read<QuickSupportCodeResponse> read(const json::Value& v);
};

struct HeartbeatMetrics {
  float cpu_usage = 0;
  float ram_usage = 0;
  std::uint64_t uptime_seconds = 0;
};

struct HeartbeatRequest {
  std::string device_id;
  std::string agent_version;
  std::string status = "online";
  HeartbeatMetrics metrics;
  std::string to_json() const;
};

struct HeartbeatResponse {
  std::string server_time;
  bool require_repair = false;
  static json::Read<HeartbeatResponse> read(const json::Value& v);
};

struct CertRefreshRequest {
  std::string device_id;
  std::string csr_pem;
  std::string to_json() const;
};

struct CertRefreshResponse {
  std::string agent_certificate_pem;
  std::string agent_certificate_fingerprint;
  std::string expires_at;
  static json::Read<CertRefreshResponse> read(const json::Value& v);
};

// The success envelope {"success": bool, "data": T}; `success` is read but not examined.
template <class T>
json::Read<T> read_api_ok(const json::Value& v);

// The error envelope {"success": bool, "error": {"code": text, "message": text}}; the message.
json::Read<std::string> read_api_err_message(const json::Value& v);

}  // namespace quorin_agent::backend
// backend/: HTTPS and REST clients, key store, identity, device facts, pairing, heartbeat.
// May use: core/, runtime/, json/, log/, crypto/.

// The backend's REST API: five POST operations over a client the caller gives, each reply read
// through one send routine that turns envelopes, statuses and transport failures into results.
// Writes no log events.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backend/api_types.h"
#include "backend/http_client.h"
#include "backend/keystore.h"
#include "core/config.h"
#include "core/error.h"
#include "runtime/asio.h"

namespace quorin_agent::backend {

inline constexpr std::string_view kUserAgent = "quorin-agent/0.2.6";
inline constexpr std::string_view kMtlsUserAgent = "quorin-agent/0.2.6 (mtls)";

// The plain client: 30-second limit, cookies kept in memory for the client's life.
HttpClientOptions http_client_options();
Result<HttpClient> build_http_client();

// The mutual-TLS client: `agent_cert` and `agent_cert_key` from the key store as one PEM text,
// presented from memory; 15-second limit, no cookies. Fails with NotPaired, KeyStore,
// Certificate or Http.
Result<HttpClientOptions> mtls_client_options(KeyStore& store);
Result<HttpClient> build_mtls_client(KeyStore& store);

class ApiClient {
 public:
  // Requests wait for the network on the reactor of the awaiting task's executor: no thread,
  // worker or pool, is held for the length of a request.
  ApiClient(AgentConfig config, std::shared_ptr<KeyStore> key_store);

  const AgentConfig& config() const { return config_; }
  KeyStore& key_store() const { return *key_store_; }

  // `api_base_url` without any trailing "/", followed by `path`.
  std::string url(std::string_view path) const;

  awaitable<Result<LoginResponse>> login(HttpClient& client, std::string email,
                                         std::string password) const;
  awaitable<Result<PairResponse>> pair(HttpClient& client, std::string access_token,
                                       PairRequest request) const;
  awaitable<Result<QuickSupportCodeResponse>> quick_support_code(HttpClient& client,
                                                                 std::string access_token,
                                                                 std::string device_id) const;
  awaitable<Result<HeartbeatResponse>> heartbeat(HttpClient& client,
                                                 HeartbeatRequest request) const;
  awaitable<Result<CertRefreshResponse>> cert_refresh(HttpClient& client,
                                                      CertRefreshRequest request) const;

  // The shared send routine: POST `body` as JSON to `path`, with the bearer header when a token
  // is given, and read the reply as ApiOk<Reply> or ApiErr.
  template <class Reply>
  awaitable<Result<Reply>> execute(HttpClient& client, std::string_view path, std::string body,
                                   const std::string* bearer) const;

 private:
  AgentConfig config_;
  std::shared_ptr<KeyStore> key_store_;
};

// The most of a text taken from a reply (the backend's message, the body itself, the JSON
// reader's description of it) that goes into an error shown to the user.
inline constexpr std::size_t kMaxErrorTextBytes = 1024;

// How a reply becomes a result: 2xx → ApiOk<Reply>.data or Json; other statuses → Backend with
// ApiErr's message or the body as text (invalid UTF-8 replaced). A longer text than
// kMaxErrorTextBytes is cut there (never inside a character) and ends in "… (N bytes)", N being
// its whole size.
template <class Reply>
Result<Reply> read_reply(const HttpResponse& response);

}  // namespace quorin_agent::backend
/*
 * Builds the plain and mutual-TLS client options and sends the backend's five POST operations.
 * Each operation serializes its body and hands it to execute. execute joins the URL to the
 * configured base, adds the JSON content type and an optional bearer header, awaits the client's
 * post, and passes the response to read_reply. read_reply turns a 2xx status into the data of the
 * success envelope and any other status into a Backend error, shortening any quoted text through
 * readable.
 */
#include "backend/api_client.h"

#include <openssl/crypto.h>

#include <chrono>

#include "core/utf8.h"
#include "log/excerpt.h"

namespace quorin_agent::backend {

HttpClientOptions http_client_options() {
  HttpClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.timeout = std::chrono::seconds(30);
  options.cookies = true;
  return options;
}

Result<HttpClient> build_http_client() { return HttpClient::build(http_client_options()); }

Result<HttpClientOptions> mtls_client_options(KeyStore& store) {
  auto cert = store.get(KeyName::agent_cert);
  if (!cert) return std::unexpected(std::move(cert.error()));
  // An empty optional means no certificate or key was ever stored, reported as NotPaired rather
  // than as a key-store failure.
  if (!*cert) return std::unexpected(AgentError::not_paired());
  auto key = store.get(KeyName::agent_cert_key);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(AgentError::not_paired());

  std::string pem((*cert)->begin(), (*cert)->end());
  // A newline is added when the certificate text lacks one, so the key's PEM header starts on its
  // own line instead of joining the certificate's last line.
  if (pem.empty() || pem.back() != '\n') pem.push_back('\n');
  pem.append((*key)->begin(), (*key)->end());
  auto identity = client_identity_from_pem(pem);
  // Both secret copies are wiped before the identity result is checked, so they are cleared on the
  // failure path too.
  OPENSSL_cleanse(pem.data(), pem.size());
  OPENSSL_cleanse((*key)->data(), (*key)->size());
  if (!identity) return std::unexpected(std::move(identity.error()));

  HttpClientOptions options;
  options.user_agent = std::string(kMtlsUserAgent);
  options.timeout = std::chrono::seconds(15);
  options.cookies = false;
  options.identity = std::move(*identity);
  return options;
}

Result<HttpClient> build_mtls_client(KeyStore& store) {
  auto options = mtls_client_options(store);
  if (!options) return std::unexpected(std::move(options.error()));
  return HttpClient::build(std::move(*options));
}

ApiClient::ApiClient(AgentConfig config, std::shared_ptr<KeyStore> key_store)
    : config_(std::move(config)), key_store_(std::move(key_store)) {}

std::string ApiClient::url(std::string_view path) const {
  std::string_view base = config_.api_base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

namespace {

// `bytes` as text (invalid UTF-8 replaced), cut to a length a person reads in an error. Only
// the head of the bytes is converted: the cut comes before anything a split character at its
// end turns into.
std::string readable(std::string_view bytes) {
  // Taking 4 bytes past the limit, the longest UTF-8 character, lets a character straddling the
  // cut decode whole. Example: a 5000-byte body converts its first 1028 bytes, which excerpt cuts
  // to 1024 and reports as 5000.
  if (bytes.size() <= kMaxErrorTextBytes) return utf8_lossy(bytes);
  return log::excerpt(utf8_lossy(bytes.substr(0, kMaxErrorTextBytes + 4)), bytes.size(),
                      kMaxErrorTextBytes);
}

}  // namespace

template <class Reply>
Result<Reply> read_reply(const HttpResponse& response) {
  // The body is parsed whatever the status, because an error reply may still carry the ApiErr
  // envelope.
  const bool success_status = response.status >= 200 && response.status <= 299;
  auto document = json::parse(response.body);
  if (success_status) {
    // On success, both an unparseable body and a malformed envelope become a Json error carrying
    // the reader's message, shortened.
    if (!document) return std::unexpected(AgentError::json(readable(document.error().message)));
    auto reply = read_api_ok<Reply>(*document);
    if (!reply) return std::unexpected(AgentError::json(readable(reply.error().message)));
    return std::move(*reply);
  }
  // A non-2xx reply prefers the envelope's message. When the body is not JSON or not a valid
  // ApiErr, the raw body is quoted instead, so a 502 HTML page becomes Backend(502, its readable
  // head).
  if (document) {
    if (auto message = read_api_err_message(*document)) {
      return std::unexpected(AgentError::backend(response.status, readable(*message)));
    }
  }
  return std::unexpected(AgentError::backend(response.status, readable(response.body)));
}

// Explicit instantiations for the five reply types, since the template body exists only in this
// file.
template Result<LoginResponse> read_reply<LoginResponse>(const HttpResponse&);
template Result<PairResponse> read_reply<PairResponse>(const HttpResponse&);
template Result<QuickSupportCodeResponse> read_reply<QuickSupportCodeResponse>(const HttpResponse&);
template Result<HeartbeatResponse> read_reply<HeartbeatResponse>(const HttpResponse&);
template Result<CertRefreshResponse> read_reply<CertRefreshResponse>(const HttpResponse&);

template <class Reply>
awaitable<Result<Reply>> ApiClient::execute(HttpClient& client, std::string_view path,
                                            std::string body, const std::string* bearer) const {
  HttpRequest request;
  request.url = url(path);
  request.body = std::move(body);
  request.headers.push_back({"Content-Type", "application/json", false});
  if (bearer != nullptr) with_bearer(request, *bearer);
  // post wipes the body (it may hold the password) and the bearer header once sent.
  auto sending = client.post(std::move(request));
  auto response = co_await std::move(sending);
  // A transport failure is returned as it stands and never read as a reply.
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return read_reply<Reply>(*response);
}

awaitable<Result<LoginResponse>> ApiClient::login(HttpClient& client, std::string email,
                                                  std::string password) const {
  LoginRequest body{std::move(email), std::move(password)};
  std::string json = body.to_json();
  // Only the struct's copy of the password is wiped here; the serialized text still holds it and
  // goes on to the send.
  OPENSSL_cleanse(body.password.data(), body.password.size());
  co_return co_await execute<LoginResponse>(client, "/api/auth/login", std::move(json), nullptr);
}

awaitable<Result<PairResponse>> ApiClient::pair(HttpClient& client, std::string access_token,
                                                PairRequest request) const {
  // access_token lives in this coroutine's frame, so the pointer passed as bearer stays valid
  // while execute is suspended.
  co_return co_await execute<PairResponse>(client, "/api/agent/pair", request.to_json(),
                                           &access_token);
}

awaitable<Result<QuickSupportCodeResponse>> ApiClient::quick_support_code(
    HttpClient& client, std::string access_token, std::string device_id) const {
  QuickSupportCodeRequest body{std::move(device_id)};
  co_return co_await execute<QuickSupportCodeResponse>(client, "/api/quick-support/code",
                                                       body.to_json(), &access_token);
}

awaitable<Result<HeartbeatResponse>> ApiClient::heartbeat(HttpClient& client,
                                                          HeartbeatRequest request) const {
  // No bearer token is sent, so any authentication for heartbeat and cert refresh comes from the
  // client the caller passes.
  co_return co_await execute<HeartbeatResponse>(client, "/api/agent/heartbeat", request.to_json(),
                                                nullptr);
}

awaitable<Result<CertRefreshResponse>> ApiClient::cert_refresh(HttpClient& client,
                                                               CertRefreshRequest request) const {
  co_return co_await execute<CertRefreshResponse>(client, "/api/agent/cert/refresh",
                                                  request.to_json(), nullptr);
}

}  // namespace quorin_agent::backend

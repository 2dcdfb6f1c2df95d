// An HTTPS client over libcurl: one easy handle and one multi handle per client (so cookies and
// connections live as long as the client), requests sent one at a time and waited for on the
// Asio reactor, every failure an AgentError::Http whose text begins "error sending request",
// "request or response body error" or "builder error".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client_identity.h"
#include "core/error.h"
#include "runtime/asio.h"

namespace quorin_agent::backend {

// The most of a reply body a client reads: far beyond any reply of the backend's API, small
// enough that a server sending without end costs bounded memory. A longer body fails the request.
inline constexpr std::size_t kMaxReplyBodyBytes = 4 * 1024 * 1024;

struct HttpClientOptions {
  std::string user_agent;
  // From the moment the request is sent off (connecting included) until the reply body has been
  // read.
  std::chrono::milliseconds timeout{30000};
  // Cookies set by a reply are sent with later requests of the same client (memory only).
  bool cookies = false;
  std::optional<ClientIdentity> identity;
};

struct HttpHeader {
  std::string name;
  std::string value;
  // Never shown in any text the client produces.
  bool sensitive = false;
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

class HttpClient {
 public:
  // Reads the trust roots (SSL_CERT_FILE, SSL_CERT_DIR, the system's) and the proxy variables
  // now; a failure is AgentError::Http "builder error: ...".
  static Result<HttpClient> build(HttpClientOptions options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one POST and reads the whole reply, whose body may hold at most kMaxReplyBodyBytes. The
  // wait holds no thread: curl's sockets and timer are watched by the reactor of the awaiting
  // task's executor. Nothing runs until the result is awaited; the operation owns the request and
  // shares the client's state, so it may be named first and awaited later, after the client has
  // been moved or is gone. The request's body and sensitive header values are wiped once sent.
  // Requests of one client run one after the other; a cancelled wait ends its request at once with
  // "error sending request ...: request cancelled".
  awaitable<Result<HttpResponse>> post(HttpRequest request);

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl);
  static awaitable<Result<HttpResponse>> send(std::shared_ptr<Impl> impl, HttpRequest request);
  // Shared with a request in flight, which may outlive the client when its task is dropped.
  std::shared_ptr<Impl> impl_;
};

// Adds "Authorization: Bearer <token>", marked sensitive.
void with_bearer(HttpRequest& request, std::string_view token);

}  // namespace quorin_agent::backend
#include "backend/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "backend/curl_handles.h"
#include "backend/curl_transfer.h"
#include "core/config.h"
#include "crypto/openssl.h"
#include "log/key_material.h"
#include "runtime/async_mutex.h"

namespace quorin_agent::backend {
namespace {

enum class FailureKind { Request, Body, Builder };

AgentError http_error(FailureKind kind, const std::string* url, const std::string& source) {
  std::string text;
  std::string kind_name;
  switch (kind) {
    case FailureKind::Request:
      text = "error sending request", kind_name = "Request";
      break;
    case FailureKind::Body:
      text = "request or response body error", kind_name = "Body";
      break;
    case FailureKind::Builder:
      text = "builder error", kind_name = "Builder";
      break;
  }
  std::string debug = "HttpError { kind: " + kind_name;
  if (url != nullptr) {
    text += " for url (" + *url + ")";
    debug += ", url: " + quote_debug(*url);
  }
  if (!source.empty()) {
    text += ": " + source;
    debug += ", source: " + quote_debug(source);
  }
  debug += " }";
  // libcurl quotes a proxy URL it refuses whole, password included, and the text goes on to the
  // window as well as the log.
  return AgentError::http(log::redact_key_material(std::move(text)),
                          log::redact_key_material(std::move(debug)));
}

// The first set, non-empty variable of the list.
std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env_text(name); value && !value->empty()) return *value;
  }
  return {};
}

// The reply body as it arrives, up to the limit. A body that would pass it stops the transfer
// (curl fails it with CURLE_WRITE_ERROR), whether it announced its size or not.
struct ReplyBuffer {
  std::string body;
  bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<ReplyBuffer*>(user);
  const std::size_t n = size * count;
  if (n > kMaxReplyBodyBytes - reply->body.size()) {
    reply->too_large = true;
    return 0;
  }
  reply->body.append(data, n);
  return n;
}

std::string body_limit_text() {
  return "reply body larger than the limit of " + std::to_string(kMaxReplyBodyBytes / 1024 / 1024) +
         " MiB (" + std::to_string(kMaxReplyBodyBytes) + " bytes)";
}

bool header_value_ok(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// curl_slist_append returns the list's head, which stays the same once the list has one.
bool append_line(CurlSlistPtr& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  // Declared before the easy handle, so that the easy handle is cleaned up first.
  CurlMultiPtr multi;  // its connection cache keeps connections for the client's next request
  CurlEasyPtr curl;    // its cookie engine keeps the client's cookies
  // Roots from SSL_CERT_FILE, read when the client was built; SSL_CERT_DIR is looked up lazily.
  std::vector<crypto::X509Ptr> extra_roots;
  std::string extra_root_dir;
  std::string https_proxy;
  std::string http_proxy;
  runtime::RawAsyncMutex turn;  // one request at a time on the handles

  // curl's own roots (the system's bundle) stay; the environment's are added to them.
  static CURLcode add_roots(CURL*, void* ssl_ctx, void* self) {
    auto* impl = static_cast<Impl*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : impl->extra_roots) X509_STORE_add_cert(store, cert.get());
    if (!impl->extra_root_dir.empty()) X509_STORE_load_path(store, impl->extra_root_dir.c_str());
    ERR_clear_error();  // duplicates already in the store are not a failure
    return CURLE_OK;
  }
};

Result<HttpClient> HttpClient::build(HttpClientOptions options) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->multi.reset(curl_multi_init());
  impl->curl.reset(curl_easy_init());
  if (!impl->multi || !impl->curl) {
    return std::unexpected(http_error(FailureKind::Builder, nullptr, "curl init"));
  }

  if (auto file = env_text("SSL_CERT_FILE"); file && !file->empty()) {
    crypto::BioPtr bio(BIO_new_file(file->c_str(), "r"));
    if (!bio) {
      return std::unexpected(http_error(
          FailureKind::Builder, nullptr,
          "cannot read SSL_CERT_FILE " + quote_debug(*file) + ": " + crypto::openssl_error_text()));
    }
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      impl->extra_roots.emplace_back(cert);
    }
    ERR_clear_error();
  }
  if (auto dir = env_text("SSL_CERT_DIR")) impl->extra_root_dir = *dir;
  impl->https_proxy = first_env({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
  impl->http_proxy = first_env({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
  const std::string no_proxy = first_env({"NO_PROXY", "no_proxy"});

  CURL* c = impl->curl.get();
  bool ok = curl_easy_setopt(c, CURLOPT_USERAGENT, impl->options.user_agent.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(impl->options.timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            // A name lookup still running when the request ends (time limit, cancelled or
            // dropped wait) is left to its resolver thread, which cleans up after itself, instead
            // of being waited for inside curl on a runtime worker.
            curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            // A body whose announced size passes the limit is refused before any of it is read.
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(kMaxReplyBodyBytes)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Impl::add_roots) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, impl.get()) == CURLE_OK;
  if (ok && impl->options.cookies) {
    ok = curl_easy_setopt(c, CURLOPT_COOKIEFILE, "") == CURLE_OK;  // memory-only cookie engine
  }
  if (ok && impl->options.identity) {
    // Handed over from memory and copied by curl: the key never touches a file.
    const ClientIdentity& id = *impl->options.identity;
    curl_blob cert{const_cast<char*>(id.certificate_chain_pem.data()),
                   id.certificate_chain_pem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(id.private_key_pem.data()), id.private_key_pem.size(),
                  CURL_BLOB_COPY};
    ok = curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key) == CURLE_OK;
  }
  if (!ok) {
    return std::unexpected(
        http_error(FailureKind::Builder, nullptr, "the HTTP client does not support a setting"));
  }
  return HttpClient(std::move(impl));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

namespace {

// What curl reads and writes during one request. Held by the transfer until curl has let go of
// the easy handle, together with the client's handles, whatever becomes of the awaiting task.
struct Exchange {
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { OPENSSL_cleanse(body.data(), body.size()); }  // may hold the password

  std::shared_ptr<const void> client;
  std::string body;
  CurlSlistPtr headers;
  ReplyBuffer reply;
  char error[CURL_ERROR_SIZE] = {};
};

// Holds the client's turn for the length of one request.
class Turn {
 public:
  explicit Turn(runtime::RawAsyncMutex& mutex) : mutex_(mutex) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { mutex_.unlock(); }

 private:
  runtime::RawAsyncMutex& mutex_;
};

// False when the wait was cancelled.
awaitable<bool> wait_for_turn(runtime::RawAsyncMutex& mutex) {
  try {
    co_await mutex.lock();
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return true;
}

// Wipes what a request may hold of secrets (the password in a body, bearer tokens) when the
// operation that owns it ends, however it ends.
class WipedOnExit {
 public:
  explicit WipedOnExit(HttpRequest& request) : request_(request) {}
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() {
    OPENSSL_cleanse(request_.body.data(), request_.body.size());
    for (auto& h : request_.headers) {
      if (h.sensitive) OPENSSL_cleanse(h.value.data(), h.value.size());
    }
  }

 private:
  HttpRequest& request_;
};

}  // namespace

// Not a coroutine itself: the operation it returns holds the client's state and the request, and
// nothing of this object, which may be moved or gone by the time the operation is awaited.
awaitable<Result<HttpResponse>> HttpClient::post(HttpRequest request) {
  return send(impl_, std::move(request));
}

awaitable<Result<HttpResponse>> HttpClient::send(std::shared_ptr<Impl> impl, HttpRequest request) {
  const WipedOnExit wiped(request);
  const std::string& url = request.url;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    co_return std::unexpected(
        http_error(FailureKind::Builder, nullptr,
                   "invalid URL " + quote_debug(url) + ": " + parsed.error().message()));
  }
  const std::string scheme(parsed->scheme());
  if (scheme != "https" && scheme != "http") {
    co_return std::unexpected(http_error(FailureKind::Builder, &url, "URL scheme is not allowed"));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    co_return std::unexpected(http_error(FailureKind::Builder, &url, "URL has no host"));
  }

  auto exchange = std::make_shared<Exchange>();
  exchange->client = impl;
  for (const auto& h : request.headers) {
    if (!header_value_ok(h.name) || !header_value_ok(h.value) || h.name.empty()) {
      // The value itself is not repeated: it may be a secret.
      co_return std::unexpected(
          http_error(FailureKind::Builder, &url, "invalid value of header " + h.name));
    }
    std::string line = h.name + ": " + h.value;
    const bool appended = append_line(exchange->headers, line.c_str());
    OPENSSL_cleanse(line.data(), line.size());
    if (!appended) {
      co_return std::unexpected(http_error(FailureKind::Builder, &url, "out of memory"));
    }
  }
  // No "Expect: 100-continue" round trip before the body.
  append_line(exchange->headers, "Expect:");
  exchange->body = request.body;

  if (!co_await wait_for_turn(impl->turn)) {
    co_return std::unexpected(http_error(FailureKind::Request, &url, "request cancelled"));
  }
  const Turn turn(impl->turn);
  CURL* c = impl->curl.get();
  const std::string& proxy = scheme == "https" ? impl->https_proxy : impl->http_proxy;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" = none, not curl's own lookup
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, exchange->body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange->body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, exchange->headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange->reply);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, exchange->error);

  // Named first: g++ 12 mishandles temporaries inside a co_await operand.
  auto transfer = run_curl_transfer(impl->multi.get(), c, exchange);
  const CURLcode rc = co_await std::move(transfer);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this request's buffers.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  if (rc != CURLE_OK) {
    std::string source = exchange->error[0] != '\0' ? exchange->error : curl_easy_strerror(rc);
    FailureKind kind = FailureKind::Request;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      source = "request cancelled";  // no callback of ours aborts: the wait was cancelled
    } else if (rc == CURLE_FILESIZE_EXCEEDED ||
               (rc == CURLE_WRITE_ERROR && exchange->reply.too_large)) {
      kind = FailureKind::Body;
      source = body_limit_text();
    } else if (rc == CURLE_URL_MALFORMAT) {
      kind = FailureKind::Builder;
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
      // The URL's scheme was checked above, so once a server was reached this is its reply: not
      // HTTP at all, or a status line curl cannot read. Before that, a proxy it cannot use.
      char* ip = nullptr;
      curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip);
      if (ip != nullptr && ip[0] != '\0') {
        source = "invalid HTTP reply: " + source;
      } else {
        kind = FailureKind::Builder;
      }
    } else if (status != 0) {
      kind = FailureKind::Body;  // the reply's head arrived, its body did not
    }
    co_return std::unexpected(http_error(kind, &url, source));
  }
  if (status < 100 || status > 599) {
    co_return std::unexpected(http_error(
        FailureKind::Request, &url,
        "invalid HTTP reply: status " + std::to_string(status) + " is not an HTTP status code"));
  }
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(status);
  response.body = std::move(exchange->reply.body);
  co_return response;
}

void with_bearer(HttpRequest& request, std::string_view token) {
  request.headers.push_back({"Authorization", "Bearer " + std::string(token), true});
}

}  // namespace quorin_agent::backend
#include "http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config.h"
#include "crypto/openssl.h"

namespace quorin_agent {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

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
  return AgentError::http(std::move(text), std::move(debug));
}

// The first set, non-empty variable of the list.
std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env_text(name); value && !value->empty()) return *value;
  }
  return {};
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool header_value_ok(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  CurlPtr curl;
  // Roots from SSL_CERT_FILE, read when the client was built; SSL_CERT_DIR is looked up lazily.
  std::vector<crypto::X509Ptr> extra_roots;
  std::string extra_root_dir;
  std::string https_proxy;
  std::string http_proxy;
  std::mutex mutex;  // one request at a time on the easy handle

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

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->curl.reset(curl_easy_init());
  if (!impl->curl) return std::unexpected(http_error(FailureKind::Builder, nullptr, "curl init"));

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
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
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

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::post(const HttpRequest& request) {
  const std::string& url = request.url;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    return std::unexpected(
        http_error(FailureKind::Builder, nullptr,
                   "invalid URL " + quote_debug(url) + ": " + parsed.error().message()));
  }
  const std::string scheme(parsed->scheme());
  if (scheme != "https" && scheme != "http") {
    return std::unexpected(http_error(FailureKind::Builder, &url, "URL scheme is not allowed"));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::unexpected(http_error(FailureKind::Builder, &url, "URL has no host"));
  }

  SlistPtr headers;
  for (const auto& h : request.headers) {
    if (!header_value_ok(h.name) || !header_value_ok(h.value) || h.name.empty()) {
      // The value itself is not repeated: it may be a secret.
      return std::unexpected(
          http_error(FailureKind::Builder, &url, "invalid value of header " + h.name));
    }
    const std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) {
      return std::unexpected(http_error(FailureKind::Builder, &url, "out of memory"));
    }
    headers.release();
    headers.reset(next);
  }
  // No "Expect: 100-continue" round trip before the body.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(next);
  }

  std::lock_guard lock(impl_->mutex);
  CURL* c = impl_->curl.get();
  HttpResponse response;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string& proxy = scheme == "https" ? impl_->https_proxy : impl_->http_proxy;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" = none, not curl's own lookup
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this call's buffers.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  if (rc != CURLE_OK) {
    const std::string source = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    FailureKind kind = FailureKind::Request;
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      kind = FailureKind::Builder;
    } else if (status != 0) {
      kind = FailureKind::Body;  // the reply's head arrived, its body did not
    }
    return std::unexpected(http_error(kind, &url, source));
  }
  if (status < 100 || status > 999) {
    return std::unexpected(http_error(FailureKind::Request, &url, "invalid status code"));
  }
  response.status = static_cast<std::uint16_t>(status);
  return response;
}

void with_bearer(HttpRequest& request, std::string_view token) {
  request.headers.push_back({"Authorization", "Bearer " + std::string(token), true});
}

}  // namespace quorin_agent

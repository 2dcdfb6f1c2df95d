/*
 * Implements the support-code commands. Each command builds an API client from the environment
 * configuration and the OS key store, then runs request_support_code, which signs in and pairs on
 * one HTTP client and asks for the code on a fresh one. get_support_code takes the sign-in from
 * the caller and may store it after success; auto_support_code reads the stored sign-in back. Both
 * turn an AgentError into its display text, so the UI receives a plain failure string.
 */
#include "commands/support_code.h"

#include <openssl/crypto.h>

#include <memory>

#include "backend/device_facts.h"
#include "backend/keystore.h"
#include "backend/pairing.h"
#include "core/config.h"
#include "json/write.h"

namespace quorin_agent::commands {
namespace {

// A new client on each call, so a changed environment is seen by the next command.
backend::ApiClient os_api_client() {
  return backend::ApiClient(AgentConfig::from_env(), std::make_shared<backend::OsKeyStore>());
}

// Zeroes the characters in place; the size stays the same and only the contents are lost.
void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

// The code request on a new plain client of its own, so that no cookie of the sign-in reaches it.
awaitable<Result<backend::QuickSupportCodeResponse>> request_code(const backend::ApiClient& api,
                                                                  const std::string& access_token,
                                                                  const std::string& device_id) {
  auto client = backend::build_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await api.quick_support_code(*client, access_token, device_id);
}

}  // namespace

std::string SupportCodeResult::to_json() const {
  json::Writer w;
  w.begin_object()
      .field("code", code)
      .field("expiresAt", expires_at)
      .field("deviceId", device_id)
      .end_object();
  return w.take();
}

awaitable<Result<SupportCodeResult>> request_support_code(const backend::ApiClient& api,
                                                          std::string email, std::string password) {
  // A machine whose host name cannot be read is paired under the fixed name.
  std::string device_name = backend::host_name().value_or("Quorin Agent");

  auto first = backend::build_http_client();
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto login = co_await api.login(*first, std::move(email), std::move(password));
  if (!login) co_return std::unexpected(std::move(login.error()));

  // Pairing reuses the first client, so whatever the sign-in left on it is sent with the pairing
  // request.
  auto paired =
      co_await backend::pair_device(api, *first, login->access_token, std::move(device_name));
  if (!paired) co_return std::unexpected(std::move(paired.error()));

  auto code = co_await request_code(api, login->access_token, paired->device_id);
  // The token is not needed after the code request, so it is cleared whether or not that request
  // succeeded.
  wipe(login->access_token);
  if (!code) co_return std::unexpected(std::move(code.error()));
  co_return SupportCodeResult{std::move(code->code), std::move(code->expires_at),
                              std::move(paired->device_id)};
}

awaitable<SupportCodeOutcome> get_support_code(std::string email, std::string password,
                                               std::optional<bool> remember) {
  const backend::ApiClient api = os_api_client();
  // request_support_code receives copies; the local password is kept for the key-store write and
  // cleared on both paths below.
  auto result = co_await request_support_code(api, email, password);
  if (!result) {
    wipe(password);
    co_return std::unexpected(result.error().display());
  }
  if (remember.value_or(false)) {
    // Both writes are attempted; neither failure changes the outcome.
    (void)api.key_store().set_string(backend::KeyName::saved_email, email);
    (void)api.key_store().set_string(backend::KeyName::saved_password, password);
  }
  wipe(password);
  co_return std::move(*result);
}

awaitable<SupportCodeOutcome> auto_support_code() {
  backend::OsKeyStore store;
  auto email = store.get_string(backend::KeyName::saved_email);
  // An unreadable entry (outer failure) and an absent one (empty optional) both give the fixed
  // text, and no request is made.
  if (!email || !*email) co_return std::unexpected(std::string(kNoSavedSession));
  auto password = store.get_string(backend::KeyName::saved_password);
  if (!password || !*password) co_return std::unexpected(std::string(kNoSavedSession));

  const backend::ApiClient api = os_api_client();
  auto result = co_await request_support_code(api, std::move(**email), std::move(**password));
  if (!result) co_return std::unexpected(result.error().display());
  co_return std::move(*result);
}

}  // namespace quorin_agent::commands

/*
 * Pairs this device with the backend in one pass. pair_device makes a fresh device identity, a
 * certificate key and two random UUID labels, builds the certificate request from the key and
 * labels, fills a PairRequest with the device facts and sends it through the API client. Only
 * after the call returns a reply does store_pairing write the key-store entries.
 */
#include "backend/pairing.h"

#include "backend/device_facts.h"
#include "crypto/csr.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"

namespace quorin_agent::backend {
namespace {

// The five entries of a pairing, in their order; the first failure stops the rest.
Result<void> store_pairing(KeyStore& store, const crypto::DeviceIdentity& identity,
                           const crypto::CsrKey& key, const PairResponse& reply) {
  // The private identity is stored as raw seed bytes through set; the other four entries are text
  // written through set_string.
  if (auto r = store.set(KeyName::identity_private, identity.seed()); !r) return r;
  if (auto r = store.set_string(KeyName::identity_public, identity.public_key_text()); !r) {
    return r;
  }
  if (auto r = store.set_string(KeyName::agent_cert, reply.agent_certificate_pem); !r) return r;
  if (auto r = store.set_string(KeyName::agent_cert_key, key.pem()); !r) return r;
  // The device id is written last, so any earlier failed write leaves it unstored.
  return store.set_string(KeyName::device_id, reply.device_id);
}

}  // namespace

awaitable<Result<PairResponse>> pair_device(const ApiClient& api, HttpClient& client,
                                            std::string access_token, std::string device_name) {
  auto identity = crypto::DeviceIdentity::generate();
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto key = crypto::generate_csr_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto san_label = crypto::random_uuid_v4();
  if (!san_label) co_return std::unexpected(std::move(san_label.error()));
  auto cn_label = crypto::random_uuid_v4();
  if (!cn_label) co_return std::unexpected(std::move(cn_label.error()));
  auto csr = crypto::build_device_csr(*key, *san_label, *cn_label);
  if (!csr) co_return std::unexpected(std::move(csr.error()));

  PairRequest request;
  request.device_fingerprint_hash = device_fingerprint_hash();
  request.device_name = std::move(device_name);
  // A host name that cannot be read is sent as "unknown" and does not fail the pairing.
  request.hostname = host_name().value_or("unknown");
  const OsRelease os = read_os_release();
  request.os_name = os.name;
  request.os_version = os.version;
  request.agent_version = api.config().agent_version;
  request.device_public_key = identity->public_key_text();
  request.csr_pem = std::move(*csr);
  request.persistent_access_enabled = false;

  auto reply = co_await api.pair(client, std::move(access_token), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Until this point the identity and key exist only in memory; a failed pairing call returns
  // above and writes nothing.
  if (auto stored = store_pairing(api.key_store(), *identity, *key, *reply); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return std::move(*reply);
}

}  // namespace quorin_agent::backend

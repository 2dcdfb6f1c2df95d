/*
 * Keeps the agent's named secrets in the desktop secret service through libsecret. Every operation
 * calls keystore_entry, which opens the service with a session and builds the lookup attributes (a
 * fixed service plus an account taken from the key name) and a label. The operation then stores,
 * searches or clears items matching those attributes; nothing is kept between calls. The KeyStore
 * string helpers wrap the byte-level set and get, and get_string rejects text that is not UTF-8.
 * GLib errors come back as AgentError::key_store carrying the service's message.
 */
#include "backend/keystore.h"

#include <libsecret/secret.h>

#include <memory>

#include "core/glib_ptr.h"
#include "core/utf8.h"

namespace quorin_agent::backend {
namespace {

constexpr const char* kService = "quorin-agent";

// Items carry the attributes `service` and `account`; the schema name is not matched, so an
// item is found by those two attributes alone.
const SecretSchema* schema() {
  // The {nullptr, ...} entry ends the attribute list; the trailing zero and null fields are
  // libsecret's reserved slots.
  static const SecretSchema kSchema = {"org.quorin.Agent",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// These deleters let unique_ptr release GLib references; the list deleter unrefs each item before
// it frees the list.
struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectListDeleter {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ServicePtr = GObjectPtr<SecretService>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableDeleter>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;
using ItemListPtr = std::unique_ptr<GList, ObjectListDeleter>;

// Used when no GError was set or the error carries no message.
std::string error_text(const GErrorPtr& error) {
  return error && error->message ? error->message : "unknown secret service error";
}

// One secret-store item, opened afresh for every operation and released after it.
struct Entry {
  ServicePtr service;
  AttributesPtr attributes;
  std::string label;
};

Result<Entry> keystore_entry(KeyName name) {
  GError* raw = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!service)
    return std::unexpected(AgentError::key_store("keyring entry: " + error_text(error)));
  // Values are freed with g_free but keys are not, because the keys are string literals.
  AttributesPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), g_strdup(kService));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                      g_strndup(key_name_text(name).data(), key_name_text(name).size()));
  // For example, the device id item is labelled "quorin-agent: device_id".
  std::string label = std::string(kService) + ": " + std::string(key_name_text(name));
  return Entry{std::move(service), std::move(attributes), std::move(label)};
}

}  // namespace

std::string_view key_name_text(KeyName name) {
  switch (name) {
    case KeyName::identity_private:
      return "identity_private";
    case KeyName::identity_public:
      return "identity_public";
    case KeyName::agent_cert:
      return "agent_cert";
    case KeyName::agent_cert_key:
      return "agent_cert_key";
    case KeyName::device_id:
      return "device_id";
    case KeyName::saved_email:
      return "saved_email";
    case KeyName::saved_password:
      return "saved_password";
  }
  // Reached only for a value outside the enum's named cases.
  return "unknown";
}

Result<void> KeyStore::set_string(KeyName name, std::string_view text) {
  // The text's bytes are stored as they are, without a terminating null.
  return set(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<std::optional<std::string>> KeyStore::get_string(KeyName name) {
  auto bytes = get(name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A missing item is an empty optional, not an error.
  if (!*bytes) return std::optional<std::string>();
  std::string text((*bytes)->begin(), (*bytes)->end());
  // Any byte sequence that is not valid UTF-8 fails the read and names the slot.
  if (auto why = utf8_error(text)) {
    return std::unexpected(AgentError::key_store("non-utf8 in slot " +
                                                 std::string(key_name_text(name)) + ": " + *why));
  }
  return std::optional<std::string>(std::move(text));
}

Result<void> OsKeyStore::set(KeyName name, std::span<const std::uint8_t> value) {
  auto entry = keystore_entry(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  SecretValuePtr secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()),
                                         "application/octet-stream"));
  GError* raw = nullptr;
  // Uses the same attributes as get and delete_ in the default collection; libsecret updates an
  // item whose attributes already match instead of adding another.
  const gboolean ok = secret_service_store_sync(entry->service.get(), schema(),
                                                entry->attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                entry->label.c_str(), secret.get(), nullptr, &raw);
  GErrorPtr error(raw);
  if (!ok) return std::unexpected(AgentError::key_store("set secret: " + error_text(error)));
  return {};
}

// Finds the item as secret_service_lookup_sync would (an unlocked item first, else a locked one,
// which it asks the service to unlock) but reads the secret through the item: the lookup leaks
// the D-Bus reply that carries the secret, once per call (libsecret 0.20).
Result<std::optional<Bytes>> OsKeyStore::get(KeyName name) {
  auto entry = keystore_entry(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  GError* raw = nullptr;
  ItemListPtr found(secret_service_search_sync(
      entry->service.get(), schema(), entry->attributes.get(), SECRET_SEARCH_NONE, nullptr, &raw));
  GErrorPtr error(raw);
  const auto failed = [&] {
    return std::unexpected(AgentError::key_store("get secret: " + error_text(error)));
  };
  // Only a GError fails the search; an empty result is handled next.
  if (error) return failed();
  // A null list means no item matched, which is reported as absent.
  if (!found) return std::optional<Bytes>();
  // Only the first matching item is read.
  auto* item = SECRET_ITEM(found->data);
  if (secret_item_get_locked(item)) {
    GList* raw_unlocked = nullptr;
    secret_service_unlock_sync(entry->service.get(), found.get(), nullptr, &raw_unlocked, &raw);
    ItemListPtr unlocked(raw_unlocked);
    error.reset(raw);
    if (error) return failed();
    // If nothing comes back unlocked, the secret is reported as absent, not as an error.
    if (!unlocked) return std::optional<Bytes>();
  }
  // The secret is loaded into the item first; secret_item_get_secret then hands out a reference,
  // which SecretValuePtr releases.
  secret_item_load_secret_sync(item, nullptr, &raw);
  error.reset(raw);
  if (error) return failed();
  SecretValuePtr secret(secret_item_get_secret(item));
  // An item that still holds no secret is reported as absent.
  if (!secret) return std::optional<Bytes>();
  gsize length = 0;
  const gchar* data = secret_value_get(secret.get(), &length);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
  // The bytes are copied out before the secret value is released.
  return std::optional<Bytes>(Bytes(begin, begin + length));
}

Result<void> OsKeyStore::delete_(KeyName name) {
  auto entry = keystore_entry(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  GError* raw = nullptr;
  // FALSE without an error means nothing matched: already deleted.
  secret_service_clear_sync(entry->service.get(), schema(), entry->attributes.get(), nullptr, &raw);
  GErrorPtr error(raw);
  // Only a GError fails the call, so deleting a missing key succeeds.
  if (error) return std::unexpected(AgentError::key_store("delete: " + error_text(error)));
  return {};
}

}  // namespace quorin_agent::backend

// The key store against the Secret Service of the test's D-Bus session (gnome-keyring).
#include "backend/keystore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>
#include <vector>

#include "commands/saved_session.h"
#include "fixtures/backend_env.h"
#include "support/test_support.h"

namespace quorin_agent::backend {
namespace {

const std::string kProbe = std::string(QUORIN_BUILD_DIR) + "/tests/keystore_probe";

std::string probe(const std::vector<std::string>& args, test::ProcessOptions options = {}) {
  std::vector<std::string> argv = {kProbe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = test::run_process(argv, options);
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  return result.out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class KeyStoreTest : public ::testing::Test {
 protected:
  test::EmptiedKeyStore emptied_;
  OsKeyStore store;
};

TEST_F(KeyStoreTest, MissingEntryReadsAsNoneAndDeletesTwice) {
  auto bytes = store.get(KeyName::device_id);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_FALSE(bytes->has_value());
  auto text = store.get_string(KeyName::device_id);
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->has_value());
  EXPECT_TRUE(store.delete_(KeyName::device_id).has_value());
  EXPECT_TRUE(store.delete_(KeyName::device_id).has_value());
}

TEST_F(KeyStoreTest, SetReplacesAndDeleteRemoves) {
  ASSERT_TRUE(store.set_string(KeyName::agent_cert, "first").has_value());
  ASSERT_TRUE(store.set_string(KeyName::agent_cert, "second").has_value());
  EXPECT_EQ(store.get_string(KeyName::agent_cert).value(), "second");
  ASSERT_TRUE(store.delete_(KeyName::agent_cert).has_value());
  EXPECT_FALSE(store.get(KeyName::agent_cert).value().has_value());
}

TEST_F(KeyStoreTest, EntriesAreSeparate) {
  ASSERT_TRUE(store.set_string(KeyName::saved_email, "a@example.com").has_value());
  ASSERT_TRUE(store.set_string(KeyName::saved_password, "pw").has_value());
  EXPECT_EQ(store.get_string(KeyName::saved_email).value(), "a@example.com");
  EXPECT_EQ(store.get_string(KeyName::saved_password).value(), "pw");
  EXPECT_FALSE(store.get(KeyName::device_id).value().has_value());
}

TEST_F(KeyStoreTest, TextAndBytesShareOneItem) {
  ASSERT_TRUE(store.set_string(KeyName::device_id, "dev-\xc3\xa9").has_value());
  EXPECT_EQ(store.get(KeyName::device_id).value(), bytes_of("dev-\xc3\xa9"));
  ASSERT_TRUE(store.set(KeyName::device_id, bytes_of("raw")).has_value());
  EXPECT_EQ(store.get_string(KeyName::device_id).value(), "raw");
}

TEST_F(KeyStoreTest, BinaryValueKeepsZeroBytes) {
  Bytes seed;
  for (int i = 0; i < 32; ++i) seed.push_back(static_cast<std::uint8_t>(i * 37));
  seed[5] = 0;
  ASSERT_TRUE(store.set(KeyName::identity_private, seed).has_value());
  EXPECT_EQ(store.get(KeyName::identity_private).value(), seed);
}

TEST_F(KeyStoreTest, NonUtf8TextReadFailsWithSlotName) {
  const Bytes bad = {'o', 'k', 0xff, 'x'};
  ASSERT_TRUE(store.set(KeyName::identity_private, bad).has_value());
  auto text = store.get_string(KeyName::identity_private);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), AgentError::Kind::KeyStore);
  EXPECT_EQ(text.error().display(),
            "key store error: non-utf8 in slot identity_private: invalid utf-8 sequence of 1 "
            "bytes from index 2");
  EXPECT_EQ(store.get(KeyName::identity_private).value(), bad);
}

TEST_F(KeyStoreTest, EmptyTextIsAValue) {
  ASSERT_TRUE(store.set_string(KeyName::saved_email, "").has_value());
  auto text = store.get_string(KeyName::saved_email);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(**text, "");
  EXPECT_TRUE(commands::has_saved_session(store));
}

TEST_F(KeyStoreTest, ItemIsAddressedByServiceAndAccount) {
  ASSERT_TRUE(store.set_string(KeyName::device_id, "dev-42").has_value());
  // Another program looking the item up by the two attributes alone, under its own schema.
  const SecretSchema other = {"org.example.Other",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};
  // (A search, not secret_password_lookup_sync: in libsecret 0.20 the lookup leaks the reply
  // that carries the secret.)
  GError* error = nullptr;
  GList* found = secret_password_search_sync(&other, SECRET_SEARCH_NONE, nullptr, &error, "service",
                                             "quorin-agent", "account", "device_id", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(g_list_length(found), 1u);
  SecretValue* value =
      secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(found->data), nullptr, &error);
  g_list_free_full(found, g_object_unref);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(secret_value_get_text(value), "dev-42");
  secret_value_unref(value);
}

TEST_F(KeyStoreTest, SecondProcessSeesWritesBothWays) {
  ASSERT_TRUE(store.set_string(KeyName::device_id, "written-here").has_value());
  EXPECT_EQ(probe({"get-string", "device_id"}), "text:written-here\n");
  EXPECT_EQ(probe({"set-string", "saved_email", "there@example.com"}), "ok\n");
  EXPECT_EQ(store.get_string(KeyName::saved_email).value(), "there@example.com");
  EXPECT_EQ(probe({"delete", "device_id"}), "ok\n");
  EXPECT_FALSE(store.get(KeyName::device_id).value().has_value());
}

TEST_F(KeyStoreTest, SavedSessionCommands) {
  EXPECT_FALSE(commands::has_saved_session(store));
  ASSERT_TRUE(store.set_string(KeyName::saved_email, "a@example.com").has_value());
  EXPECT_TRUE(commands::has_saved_session(store));  // no password needed
  ASSERT_TRUE(store.set_string(KeyName::saved_password, "pw").has_value());
  commands::forget_session(store);
  EXPECT_FALSE(store.get(KeyName::saved_email).value().has_value());
  EXPECT_FALSE(store.get(KeyName::saved_password).value().has_value());
  EXPECT_FALSE(commands::has_saved_session(store));
  commands::forget_session(store);  // nothing saved: still fine

  // An unreadable e-mail entry counts as no saved session.
  ASSERT_TRUE(store.set(KeyName::saved_email, Bytes{0xc3}).has_value());
  EXPECT_FALSE(commands::has_saved_session(store));
  // The password alone is not a saved session.
  ASSERT_TRUE(store.delete_(KeyName::saved_email).has_value());
  ASSERT_TRUE(store.set_string(KeyName::saved_password, "pw").has_value());
  EXPECT_FALSE(commands::has_saved_session(store));
}

TEST_F(KeyStoreTest, WithoutSecretServiceEveryOperationFailsAndCommandsStillAnswer) {
  test::ProcessOptions no_bus;
  no_bus.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quorin-test-bus";
  const std::string get = probe({"get", "device_id"}, no_bus);
  EXPECT_EQ(get.rfind("error:key store error: keyring entry: ", 0), 0u) << get;
  const std::string del = probe({"delete", "saved_email"}, no_bus);
  EXPECT_EQ(del.rfind("error:key store error: keyring entry: ", 0), 0u) << del;
  EXPECT_EQ(probe({"has-saved-session"}, no_bus), "false\n");
  EXPECT_EQ(probe({"forget-session"}, no_bus), "ok\n");
}

}  // namespace
}  // namespace quorin_agent::backend
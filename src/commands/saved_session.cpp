#include "commands/saved_session.h"

namespace quorin_agent {

bool has_saved_session(KeyStore& store) {
  auto email = store.get_string(KeyName::saved_email);
  return email.has_value() && email->has_value();
}

void forget_session(KeyStore& store) {
  // Failures are dropped on purpose: the page only needs the entries gone where possible.
  (void)store.delete_(KeyName::saved_email);
  (void)store.delete_(KeyName::saved_password);
}

}  // namespace quorin_agent

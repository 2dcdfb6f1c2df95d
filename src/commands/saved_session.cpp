#include "commands/saved_session.h"

namespace quorin_agent::commands {

bool has_saved_session(backend::KeyStore& store) {
  auto email = store.get_string(backend::KeyName::saved_email);
  return email.has_value() && email->has_value();
}

void forget_session(backend::KeyStore& store) {
  // Failures are dropped on purpose: the page only needs the entries gone where possible.
  (void)store.delete_(backend::KeyName::saved_email);
  (void)store.delete_(backend::KeyName::saved_password);
}

}  // namespace quorin_agent::commands
// The two synchronous commands over the remembered sign-in. Neither ever fails.
#pragma once

#include "backend/keystore.h"

namespace quorin_agent::commands {

// True when `saved_email` holds a readable text (the empty text included).
bool has_saved_session(backend::KeyStore& store);

// Deletes `saved_email`, then `saved_password`, whatever the first delete returned.
void forget_session(backend::KeyStore& store);

}  // namespace quorin_agent::commands
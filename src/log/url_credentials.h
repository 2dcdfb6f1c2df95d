// Credentials written into URLs, wherever a line quotes one: a proxy variable in libcurl's
// complaint, an ICE server URL in the peer's, the signaling URL. Part of the key-material table
// (log/key_material.h), which runs it on every line.
#pragma once

#include <string>

namespace quorin_agent::log {

// `text` with "[redacted]" in place of the password of each URL's user information,
// "scheme://user:pw@host" and "scheme:user:pw@host" (turn:, stun:, sip:), and of the value of
// each query parameter that carries a secret ("token=", "credential=", "password=", …). The
// scheme, the user, the host and the port stay, so the line still says which URL it was. Linear
// in the size of the text.
std::string redact_url_credentials(std::string text);

}  // namespace quorin_agent::log

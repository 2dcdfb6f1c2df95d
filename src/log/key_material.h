// Keys that library logs print: GStreamer's caps carry the SRTP master keys ("srtp-key=(buffer)…")
// and DTLS elements can print PEM private keys. Such text is redacted before it reaches a line,
// whatever the level.
#pragma once

#include <string>
#include <string_view>

namespace quorin_agent::log {

// `text` with the value of every srtp-key field and the body of every PEM private key replaced
// by "[redacted]".
std::string redact_key_material(std::string_view text);

}  // namespace quorin_agent::log

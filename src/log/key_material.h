// Secrets that the libraries print at their detailed levels, and that no line may carry: the
// SRTP master keys in GStreamer's caps ("srtp-key=(buffer)…", escaped once or more when the caps
// sit in an event, a query or a structure) and in dtlsenc's and dtlsdec's "received key: …",
// ICE passwords, a token in a URL's query, and the body of a PEM private key, raw or escaped.
// The logger applies it to every line it writes, whatever the source and the level.
#pragma once

#include <string>

namespace quorin_agent::log {

// `text` with each such secret replaced by "[redacted]" and everything else as it was. It holds
// on text escaped any number of times (backslashes before punctuation, "\n" or "\012" for line
// breaks), so it can run on a finished line. Linear in the size of the text: no rule backtracks.
std::string redact_key_material(std::string text);

}  // namespace quorin_agent::log

// Secrets that the libraries print at their detailed levels or put in their error texts, and
// that no line may carry: the SRTP master keys in GStreamer's caps ("srtp-key=(buffer)…",
// "srtp-key1=…", escaped once or more when the caps sit in an event, a query or a structure) and
// in dtlsenc's and dtlsdec's "received key: …", ICE passwords (in SDP and caps, and quoted in
// webrtcbin's and libnice's complaints about them, and in hex in libnice's STUN dumps), the
// password of a URL's user information and a secret query value such as a token
// (log/url_credentials.h), and the body of a PEM private key, raw or escaped. The logger applies
// it to every line it writes, whatever the source and the level; an error text taken from a
// library passes it before it becomes ours.
#pragma once

#include <string>

namespace quorin_agent::log {

// `text` with each such secret replaced by "[redacted]" and everything else as it was. It holds
// on text escaped any number of times (backslashes before punctuation, "\n" or "\012" for line
// breaks), so it can run on a finished line. Linear in the size of the text: no rule backtracks.
std::string redact_key_material(std::string text);

}  // namespace quorin_agent::log

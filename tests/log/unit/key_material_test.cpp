// The redaction of key material from log lines. The GStreamer lines are from a session's log at
// trace (the in-process viewer and the agent, GStreamer 1.22), cut short, as they reach the line.
#include "log/key_material.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "log/log.h"

namespace quorin_agent::log {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

struct Case {
  const char* source;
  std::string text;
  std::string expected;
};

// The same line with each `secret` in it replaced by "[redacted]".
std::string without(std::string line, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at)) {
      line.replace(at, secret.size(), kRedacted);
    }
  }
  return line;
}

// Two SRTP master keys (key and salt) of a session, and a private key's body.
const std::string kRtpKey = "c27bd15e912e66a0b6efcbc828ebdf98aa22a2354f881a9164d2bf9d457f";
const std::string kRtcpKey = "4d441119c677df10ddf6461f08187a9c22bd9ff0a3bbc56a24fd7c358fac";
const std::string kPemLine1 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";
const std::string kPemLine2 = "BKcwggSjAgEAAoIBAQC7";
// The two sides' ICE passwords (the viewer's and the agent's of one session).
const std::string kPwdA = "yoIMcJH0ozDJWruDPoVFRDgX+XKlTvzJ";
const std::string kPwdB = "CYhDQ9jBPbbxmRcUHfVf2HQBunHiCu1E";
// kPwdA in hex, as libnice's STUN code prints a key.
const std::string kPwdAHex = "796f494d634a48306f7a444a57727544506f5646524467582b584b6c54767a4a";
// A password written into a URL.
const std::string kUrlSecret = "Zq8-hT4!wX";
// The first bytes of kRtpKey as a memory dump prints them.
const std::string kSpacedBytes = "c2 7b d1 5e 91 2e 66 a0";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<Case> cases() {
  return {
      // SRTP keys in caps, plain.
      {"srtpdec",
       "Source caps: application/x-srtcp, srtp-key=(buffer)" + kRtcpKey +
           ", srtp-cipher=(string)aes-128-icm, srtp-auth=(string)hmac-sha1-80",
       {}},
      {"gststructure",
       "Expected field 'mki' in structure: application/x-srtp, srtp-key=(buffer)" + kRtpKey +
           ", srtp-cipher=(string)aes-128-icm;",
       {}},
      // Escaped once: caps inside an event or a query.
      {"caps event",
       "have event type caps event: 0x7f8d34006a70, time 99:99:99.999999999, seq-num 583, "
       "GstEventCaps, caps=(GstCaps)\"application/x-srtp\\,\\ "
       "extmap-3\\=\\(string\\)http://www.ietf.org/id/"
       "draft-holmer-rmcat-transport-wide-cc-extensions-01\\,\\ srtp-key\\=\\(buffer\\)" +
           kRtpKey + "\\,\\ srtp-cipher\\=\\(string\\)aes-128-icm\";",
       {}},
      {"accept-caps query",
       "query accept-caps accept-caps query: 0x7f8d30015e30, GstQueryAcceptCaps, "
       "caps=(GstCaps)\"application/x-srtcp\\,\\ srtp-key\\=\\(buffer\\)" +
           kRtcpKey + "\\,\\ srtp-cipher\\=\\(string\\)aes-128-icm\", result=(boolean)false;",
       {}},
      // Escaped twice: caps in a structure in an event, as GStreamer formats it.
      {"nested structure",
       "custom-downstream event: 0x56396ef7b4a0, time 99:99:99.999999999, seq-num 1, outer, "
       "inner=(structure)\"keys\\,\\ caps\\=\\(GstCaps\\)\\\"application/x-srtcp\\\\\\,\\\\\\ "
       "srtp-key\\\\\\=\\\\\\(buffer\\\\\\)" +
           kRtcpKey + "\\\\\\,\\\\\\ srtp-cipher\\\\\\=\\\\\\(string\\\\\\)aes-128-icm\\\"\\;\";",
       {}},
      {"several in a line", "a srtp-key=(buffer)ab and srtp-key=(buffer)CD01 twice",
       "a srtp-key=(buffer)[redacted] and srtp-key=(buffer)[redacted] twice"},
      // srtpdec numbers the keys after the first ("srtp-key%d").
      {"numbered key",
       "application/x-srtp, srtp-key1=(buffer)" + kRtpKey + ", mki1=(buffer)01",
       {}},
      {"numbered key escaped",
       "caps=(GstCaps)\"application/x-srtp\\,\\ srtp-key12\\=\\(buffer\\)" + kRtcpKey +
           "\\,\\ srtp-cipher\\=\\(string\\)aes-128-icm\"",
       {}},
      // Key bytes apart, as a memory dump prints them, in a byte list's brackets.
      {"spaced buffer", "srtp-key=(buffer)< " + kSpacedBytes + " >, srtp-cipher=(string)aes",
       "srtp-key=(buffer)< [redacted] >, srtp-cipher=(string)aes"},
      // dtlsenc and dtlsdec, in base64.
      {"dtlsenc", "received key: TUQRGcZ33xDd9kYfCBh6nCK9n/Cju8VqJP18NY+s",
       "received key: [redacted]"},
      // ... after other white space, raw or escaped, and as bytes apart.
      {"tab", "received key:\tTUQRGcZ33xDd9kYfCBh6nCK9n/Cju8VqJP18NY+s",
       "received key:\t[redacted]"},
      {"blanks", "received key:   TUQRGcZ33xDd9kYfCBh6nCK9n/Cju8VqJP18NY+s done",
       "received key:   [redacted] done"},
      {"line break", "received key:\nTUQRGcZ33xDd9kYfCBh6nCK9n/Cju8VqJP18NY+s",
       "received key:\n[redacted]"},
      {"escaped line break", "received key:\\n\\tTUQRGcZ33xDd9kYfCBh6nCK9n/Cju8VqJP18NY+s",
       "received key:\\n\\t[redacted]"},
      {"gststructure line break", "received key:\\012TUQRGcZ33xDd9kYfCBh6nCK9n/Cju8VqJP18NY+s",
       "received key:\\012[redacted]"},
      {"hex bytes", "received key: " + kSpacedBytes + " (30 bytes)",
       "received key: [redacted] (30 bytes)"},
      // ICE passwords.
      {"webrtcbin",
       "Setting local ICE credentials on ICE stream 1 ufrag:WPFQBgklmagjEKXwCrzXbOJBT8MBcUl/ "
       "pwd:yoIMcJH0ozDJWruDPoVFRDgX+XKlTvzJ",
       "Setting local ICE credentials on ICE stream 1 ufrag:WPFQBgklmagjEKXwCrzXbOJBT8MBcUl/ "
       "pwd:[redacted]"},
      {"gstsdp", "adding caps: a-ice-pwd=CYhDQ9jBPbbxmRcUHfVf2HQBunHiCu1E",
       "adding caps: a-ice-pwd=[redacted]"},
      // webrtcbin refusing an offer whose bundled media differ in their passwords; as the
      // session's error and as GStreamer's own error line.
      {"webrtcbin bundle",
       "internal: set_remote_description: media 1 has different ice-pwd values in bundle. " +
           kPwdA + " != " + kPwdB,
       "internal: set_remote_description: media 1 has different ice-pwd values in bundle. "
       "[redacted] != [redacted]"},
      {"webrtcbin bundle escaped",
       "error=(string)\"media\\ 1\\ has\\ different\\ ice-pwd\\ values\\ in\\ bundle.\\ " + kPwdA +
           "\\ \\!\\=\\ " + kPwdB + "\";",
       "error=(string)\"media\\ 1\\ has\\ different\\ ice-pwd\\ values\\ in\\ bundle.\\ "
       "[redacted]\\ \\!\\=\\ [redacted]\";"},
      // libnice, at its debug level.
      {"libnice change",
       "Agent 0x5598a3c0 : candidate password '" + kPwdA + "' is not allowed to change to '" +
           kPwdB + "' now (ICE restart only).",
       "Agent 0x5598a3c0 : candidate password '[redacted]' is not allowed to change to "
       "'[redacted]' now (ICE restart only)."},
      {"libnice request",
       "Agent 0x5598a3c0 : STUN-CC REQ [127.0.0.1]:40000 --> [127.0.0.1]:40001, "
       "username='WPFQ:abcd' (9), password='" +
           kPwdB + "' (32), prio=6e7f1eff, controlling.",
       "Agent 0x5598a3c0 : STUN-CC REQ [127.0.0.1]:40000 --> [127.0.0.1]:40001, "
       "username='WPFQ:abcd' (9), password='[redacted]' (32), prio=6e7f1eff, controlling."},
      {"libnice lookup", "Found valid username, returning password : '" + kPwdA + "'",
       "Found valid username, returning password : '[redacted]'"},
      {"libnice change from none",
       "Agent 0x5598a3c0 : candidate password '' is not allowed to change to '" + kPwdB + "' now",
       "Agent 0x5598a3c0 : candidate password '' is not allowed to change to '[redacted]' now"},
      // A peer's password need not keep to ice-chars.
      {"sdp outside ice-chars", "a=ice-pwd:ab-cd.ef_gh!ij\r\na=rtcp-mux",
       "a=ice-pwd:[redacted]\r\na=rtcp-mux"},
      {"caps outside ice-chars", "a-ice-pwd=(string)ab-cd.ef, a-ice-ufrag=(string)WPFQ;",
       "a-ice-pwd=(string)[redacted], a-ice-ufrag=(string)WPFQ;"},
      {"sdp with a comma", "a=ice-pwd:ab,cd;ef\r\n", "a=ice-pwd:[redacted]\r\n"},
      // GStreamer quotes a caps string outside [A-Za-z0-9_+-/:.], escaping within.
      {"caps quoted", "a-ice-pwd=(string)\"ab\\!c d\", a-ice-ufrag=(string)WPFQ;",
       "a-ice-pwd=(string)\"[redacted]\", a-ice-ufrag=(string)WPFQ;"},
      {"caps quoted in an event",
       "caps=(GstCaps)\"application/x-rtp\\,\\ a-ice-pwd\\=\\(string\\)\\\"ab\\\\\\!cd\\\"\\,\\ "
       "x\";",
       "caps=(GstCaps)\"application/x-rtp\\,\\ a-ice-pwd\\=\\(string\\)\\\"[redacted]\"\\,\\ x\";"},
      {"sdp",
       "SDP contents\\nv=0\\r\\na=ice-ufrag:WPFQBgklmagjEKXwCrzXbOJBT8MBcUl/\\r\\n"
       "a=ice-pwd:yoIMcJH0ozDJWruDPoVFRDgX+XKlTvzJ\\r\\na=rtcp-mux\\r\\n",
       "SDP contents\\nv=0\\r\\na=ice-ufrag:WPFQBgklmagjEKXwCrzXbOJBT8MBcUl/\\r\\n"
       "a=ice-pwd:[redacted]\\r\\na=rtcp-mux\\r\\n"},
      // A token in a query.
      {"signaling url", "ws connect failed: ws://127.0.0.1:4444/signal?token=tok%2Ben&role=device",
       "ws connect failed: ws://127.0.0.1:4444/signal?token=[redacted]&role=device"},
      {"quoted url", "failed to open link url=\"https://example.com/a?x=1&token=5f0e3c9a\"",
       "failed to open link url=\"https://example.com/a?x=1&token=[redacted]\""},
      // PEM private keys: raw, with the line's escapes, and as GStreamer serialises a string
      // ("\ " for blanks, "\012" for line feeds), once and nested.
      {"raw", "pem -----BEGIN PRIVATE KEY-----\n" + kPemLine1 + "\n-----END PRIVATE KEY-----\n",
       "pem -----BEGIN PRIVATE KEY-----[redacted]-----END PRIVATE KEY-----\n"},
      {"line",
       "PEM: \\n-----BEGIN PRIVATE KEY-----\\n" + kPemLine1 + "\\n" + kPemLine2 +
           "==\\n-----END PRIVATE KEY-----\\n",
       "PEM: \\n-----BEGIN PRIVATE KEY-----[redacted]-----END PRIVATE KEY-----\\n"},
      {"gststructure",
       "cert, pem=(string)\"-----BEGIN\\ PRIVATE\\ KEY-----\\012" + kPemLine1 + "\\012" +
           kPemLine2 + "\\=\\=\\012-----END\\ PRIVATE\\ KEY-----\\012\";",
       "cert, pem=(string)\"-----BEGIN\\ PRIVATE\\ KEY-----[redacted]-----END\\ PRIVATE\\ "
       "KEY-----\\012\";"},
      {"nested structure",
       "wrap, s=(structure)\"cert\\,\\ pem\\=\\(string\\)\\\"-----BEGIN\\\\\\ PRIVATE\\\\\\ "
       "KEY-----\\\\012" +
           kPemLine1 + "\\\\012" + kPemLine2 + "\\\\\\=\\\\\\=\\\\012-----END\\\\\\ PRIVATE",
       "wrap, s=(structure)\"cert\\,\\ pem\\=\\(string\\)\\\"-----BEGIN\\\\\\ PRIVATE\\\\\\ "
       "KEY-----[redacted]-----END\\\\\\ PRIVATE"},
      // Without its END (a cut line): the body up to the first character no body holds.
      {"cut", "-----BEGIN EC PRIVATE KEY-----\nMHcC", "-----BEGIN EC PRIVATE KEY-----[redacted]"},
      {"cut excerpt", "-----BEGIN PRIVATE KEY-----\\n" + kPemLine1 + "\u2026 (5000 bytes)",
       "-----BEGIN PRIVATE KEY-----[redacted]\u2026 (5000 bytes)"},
      // Passwords in URLs: libcurl's complaints about a proxy variable, quoted whole.
      {"curl proxy syntax",
       "Unsupported proxy syntax in 'http://alice:" + kUrlSecret + "@proxy.example:99999'",
       "Unsupported proxy syntax in 'http://alice:[redacted]@proxy.example:99999'"},
      {"curl proxy scheme",
       "Unsupported proxy scheme for 'socks9://alice:" + kUrlSecret + "@127.0.0.1:3128'",
       "Unsupported proxy scheme for 'socks9://alice:[redacted]@127.0.0.1:3128'"},
      // The peer refusing ICE server URLs, as the session's error says it.
      {"ice url authority",
       "internal: new_peer_connection: invalid ICE server URL \"turns://alice:" + kUrlSecret +
           "@turn.example.com:5349\": unexpected authority",
       "internal: new_peer_connection: invalid ICE server URL "
       "\"turns://alice:[redacted]@turn.example.com:5349\": unexpected authority"},
      {"ice url without authority",
       "invalid ICE server URL \"stun:bob:" + kUrlSecret + "@stun.example.com:3478\": invalid port",
       "invalid ICE server URL \"stun:bob:[redacted]@stun.example.com:3478\": invalid port"},
      {"ice url credential",
       "invalid ICE server URL \"turn:turn.example.com:3478?credential=" + kUrlSecret +
           "\": unsupported query",
       "invalid ICE server URL \"turn:turn.example.com:3478?credential=[redacted]\": "
       "unsupported query"},
      // A password holding ':' and an IPv6 host; a user without a password keeps it all.
      {"colon in password", "http://alice:a:b%40c@[2001:db8::1]:8080/x",
       "http://alice:[redacted]@[2001:db8::1]:8080/x"},
      {"signaling url with user", "wss://dev:" + kUrlSecret + "@127.0.0.1:4444/signal?token=abc",
       "wss://dev:[redacted]@127.0.0.1:4444/signal?token=[redacted]"},
      {"empty user", "turn::" + kUrlSecret + "@turn.example.com",
       "turn::[redacted]@turn.example.com"},
      // Passwords holding what ends an authority or a user information ('/', '?', '#', '@'):
      // every parser refuses such a URL, and its complaint quotes it whole.
      {"curl proxy, password with a path",
       "Unsupported proxy syntax in 'http://alice:pa/s?s#w@rd@proxy.example:3128'",
       "Unsupported proxy syntax in 'http://alice:[redacted]@proxy.example:3128'"},
      {"ice url authority, password with a path",
       "invalid ICE server URL \"turns://alice:p@ss/w?d@turn.example.com:5349\": invalid port",
       "invalid ICE server URL \"turns://alice:[redacted]@turn.example.com:5349\": invalid port"},
      {"ice url without authority, password with '@' and '?'",
       "invalid ICE server URL \"stun:bob:p@s?s@stun.example.com:3478\": invalid port",
       "invalid ICE server URL \"stun:bob:[redacted]@stun.example.com:3478\": invalid port"},
      // URLs joined into a list.
      {"url list", "stun://stun.example.org,turn://alice:" + kUrlSecret + "@turn.example.org",
       "stun://stun.example.org,turn://alice:[redacted]@turn.example.org"},
      {"url list after ipv6",
       "[::1]:3478,turn:alice:" + kUrlSecret + "@h,stun:bob:" + kUrlSecret + "@h2",
       "[::1]:3478,turn:alice:[redacted]@h,stun:bob:[redacted]@h2"},
      {"two passwords in a line", "http://a:" + kUrlSecret + "@h/x http://b:" + kUrlSecret + "@h",
       "http://a:[redacted]@h/x http://b:[redacted]@h"},
      // A path's '@' after a password cannot be told from the password's own: all up to the
      // last one goes.
      {"at in the path after a password", "http://a:" + kUrlSecret + "@h/x@y",
       "http://a:[redacted]@y"},
      // Secret query values, whatever the case of the name, escaped as GStreamer escapes '='.
      {"query secrets",
       "https://h/a?Password=" + kUrlSecret +
           "&access_token=AcT0k3n&turn.credential=Cr3dV4l&name=n#f",
       "https://h/a?Password=[redacted]&access_token=[redacted]&turn.credential=[redacted]"
       "&name=n#f"},
      {"query in camelCase and in a fragment",
       "https://h/cb#accessToken=" + kUrlSecret + "&state=1&clientSecret=" + kUrlSecret,
       "https://h/cb#accessToken=[redacted]&state=1&clientSecret=[redacted]"},
      {"query escaped",
       "uri=(string)\"turn:h?transport\\=udp&credential\\=" + kUrlSecret + "\", x=1",
       "uri=(string)\"turn:h?transport\\=udp&credential\\=[redacted]\", x=1"},
      // libnice's STUN code dumping the short-term key (the ICE password) of each message it
      // signs or checks.
      {"libnice key dump", "  key     : 0x" + kPwdAHex, "  key     : 0x[redacted]"},
      {"libnice key dump upper case", "  key     : 0x" + upper(kPwdAHex),
       "  key     : 0x[redacted]"},
      // What is not a secret stays.
      {"dtlsdec",
       "Received peer certificate PEM: \\n-----BEGIN CERTIFICATE-----\\n"
       "MIICpzCCAY+gAwIBAgIJANQt4TJ36pZUMA0GCSqGSIb3DQEBCwUAMBMxETAPBgNV\\n"
       "-----END CERTIFICATE-----\\n",
       {}},
      {"public key", "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n", {}},
      {"mki", "application/x-srtp, mki=(buffer)01, srtp-key=(buffer) with no hex", {}},
      {"key unit", "force-key-unit event: running-time 0:00:01, all-headers=(boolean)true", {}},
      {"tokens", "tokens=3 mytoken=abc ?tokens=4", {}},
      {"latency", "configured latency of 0:00:00", {}},
      {"ufrag",
       "media 1 has different ice-ufrag values in bundle. WPFQBgklmagjEKXwCrzXbOJBT8MBcUl/ != abcd",
       {}},
      {"libnice username",
       "Agent 0x5598a3c0 : Candidate username 'WPFQ' is not allowed to change to 'abcd' now",
       {}},
      {"empty ice-pwd", "media 0 is missing or contains an empty 'ice-pwd' attribute", {}},
      {"password words",
       "The password used to authenticate with the proxy; Socks5 password length > 255",
       {}},
      {"key words", "key frame requested, keyframe: 1, key-unit 3, received key: ", {}},
      // Text with ':' and '@' that holds no URL password, and URLs without one.
      {"host and port", "connecting to proxy.example:3128 (user alice@example.com)", {}},
      {"times", "12:30:45@site 2026-12-15T01:52:58.123Z@x", {}},
      {"ipv6", "fe80::1%eth0 [2001:db8::1]:8080 ::ffff:127.0.0.1 user@[::1]", {}},
      {"sdp candidate", "a=candidate:1 1 UDP 2122260223 192.0.2.2 43009 typ host\r\n", {}},
      {"mailto", "mailto:alice@example.com sip:alice@example.com", {}},
      {"at in a path", "http://proxy.example:3128/path@v2 https://medium.example/@alice", {}},
      {"at in a query or after a path's colon", "https://h/x?mail=a@b.com http://h:80/a:b@c", {}},
      {"user only", "https://alice@example.com:8443/a", {}},
      {"gstreamer objects", "<webrtcbin0:sink_0> <GstPad@0x55d4c2a0> ice:agent@0x1 <a:b>", {}},
      {"libnice pair",
       "Agent 0x5559edb48680 : *** sc=1/1 : pair 0x7f71c40d94d0 : f=1:1 t=host:host sock=udp "
       "udp:[192.0.2.2]:43009 > udp:[127.0.0.1]:39608 prio=782000ff:782003ff:1/6e2000ff state=W",
       {}},
      {"libnice other dumps",
       "  sent    : 0x4839aa52e1c351f73f4eefcc9c3f02dd6edc1c17  username: 0x4337 monkey: 0x12",
       {}},
      {"memory dump",
       "00000290: 23 4d e1 4a 3a 9a 86 ed 60 70 00 3a 00 02 03 40  #M.J:...`p.:..@",
       {}},
      {"query look-alikes",
       "http://h/?keys=1&monkey=2&tokens=3&keyframe=4&passage=5&MONKEY=6#monkey=7",
       {}},
  };
}

TEST(KeyMaterial, EachFormIsRedactedAndTheRestOfTheLineKept) {
  for (auto c : cases()) {
    // Without an explicit result: the keys of the case replaced, the rest as it was.
    if (c.expected.empty()) c.expected = without(c.text, {kRtpKey, kRtcpKey});
    EXPECT_EQ(redact_key_material(c.text), c.expected) << c.source << ": " << c.text;
  }
}

// The redaction runs on the line as the logger writes it: a message's line breaks escaped, a
// quoted field's backslashes doubled. Every case, wherever it sits, keeps no secret.
TEST(KeyMaterial, HoldsOnTheLineTheLoggerWrites) {
  std::vector<std::string> lines;
  Logger logger(Filter::info(), false,
                [&lines](std::string_view line) { lines.emplace_back(line); });
  const std::vector<std::string> secrets = {
      kRtpKey,    kRtcpKey,  kPemLine1,       "TUQRGcZ33xDd9kYfCBh6nCK9n/Cju8VqJP18NY+s",
      kPwdA,      kPwdB,     kSpacedBytes,    "tok%2Ben",
      "5f0e3c9a", kPwdAHex,  upper(kPwdAHex), kUrlSecret,
      "AcT0k3n",  "Cr3dV4l",
  };
  for (const auto& c : cases()) {
    const Field fields[] = {text("quoted", c.text), display("bare", c.text)};
    logger.write(Level::Info, "t", c.text, fields);
    ASSERT_EQ(lines.size(), 1u);
    const std::string line = std::move(lines.back());
    lines.clear();
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << c.source << ": " << line;
    }
    // Each of the three places kept the text around the secret.
    if (c.text.find("srtp-cipher") != std::string::npos) {
      std::size_t n = 0;
      for (auto at = line.find("srtp-cipher"); at != std::string::npos;
           at = line.find("srtp-cipher", at + 1)) {
        ++n;
      }
      EXPECT_EQ(n, 3u) << line;
    }
  }
}

// Linear time comes from the rules, which never go back over text. A line of hundreds of
// thousands of near misses, each one stopping a rule a little later, then hundreds of thousands
// of hits, comes out exactly right (a rule that rescanned or moved the text per hit would take
// hours here).
TEST(KeyMaterial, AHugeLineOfNearMissesAndHitsComesOutExact) {
  const std::string near_misses[] = {
      "srtp-key\\\\\\=\\\\\\(buffe ",  // the type cut short
      "srtp-key=(buffer) ",            // no value
      "-----BEGIN PRIVATE KE ",        // no header end
      "-----BEGIN CERTIFICATE-----MIIB ",
      "received key:",
      "pwd\\=\\(strin ",
      "&tokens=x ",
      "srtp-key12\\=\\(buffe ",
      "ice-pwd values in bund ",
      "password \\' ",
      "received key:\\t\\\\\\, ",
      "\\\\\\\\\\\\\\\\ ",
      "http://a:80/@c ",  // the '@' past a port
      "turn:a:b:c:d ",    // no '@'
      "@@@@@@@@@@@@@@@@ ",
      "1http://a:b ",
      "?keys=&tokens=x ",
      "  key : 0y12 ",
  };
  std::string line;
  for (int i = 0; i < 20000; ++i) {
    for (const auto& miss : near_misses) line += miss;
  }
  std::string expected = line;
  for (int i = 0; i < 100000; ++i) {
    line += "srtp-key\\=\\(buffer\\)0123abcd\\, ";
    expected += "srtp-key\\=\\(buffer\\)[redacted]\\, ";
  }
  for (int i = 0; i < 50000; ++i) {
    line += "ice-pwd values in bundle. ab != cd\\, received key:\\t\\tAbC+/= ";
    expected +=
        "ice-pwd values in bundle. [redacted] != [redacted]\\, received key:\\t\\t[redacted] ";
  }
  for (int i = 0; i < 50000; ++i) {
    line += "http://u:p@h/?key=v&a=b turn:u:p@h   key     : 0xab12 ";
    expected +=
        "http://u:[redacted]@h/?key=[redacted]&a=b turn:u:[redacted]@h   key     : 0x[redacted] ";
  }
  // Private keys without an END: none is looked for again after the first miss.
  for (int i = 0; i < 100000; ++i) {
    line += "-----BEGIN PRIVATE KEY-----\\nMIIE ";
    expected += "-----BEGIN PRIVATE KEY-----[redacted] ";
  }
  ASSERT_GT(line.size(), 8u << 20);
  const std::string redacted = redact_key_material(line);
  EXPECT_EQ(redacted.size(), expected.size());
  EXPECT_TRUE(redacted == expected);
}

}  // namespace
}  // namespace quorin_agent::log
